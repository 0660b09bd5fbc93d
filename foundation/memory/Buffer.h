// CBuffer: a sized, zero-filled buffer of T on an owning array pointer. Sizes count elements.
// Bytes beyond the size are zero after every operation. Not copyable except through Copy.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/memory/SharedOwner.h"
#include "platform/text/WinTypes.h"

namespace Quorvane::System::Types {

template <typename T>
class CBuffer {
 public:
  CBuffer() = default;
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;
  virtual ~CBuffer() { Free(); }

  bool Allocate(UINT n) {
    if (n == 0) {
      return false;
    }
    if (n <= m_capacity) {
      std::fill_n(m_data.get(), m_capacity, T{});
      m_size = n;
      return true;
    }
    Free();
    T* p = new (std::nothrow) T[n]();
    if (p == nullptr) {
      return false;
    }
    m_data.Reset(p);
    m_size = m_capacity = n;
    return true;
  }

  bool Resize(UINT n, bool keep) {
    if (n == 0) {
      if (m_capacity > 0) {
        std::fill_n(m_data.get(), m_capacity, T{});
      }
      m_size = 0;
      return true;
    }
    if (!keep) {
      return Allocate(n);
    }
    if (n <= m_capacity) {
      std::fill(m_data.get() + n, m_data.get() + m_capacity, T{});
      m_size = n;
      return true;
    }
    T* p = new (std::nothrow) T[n]();
    if (p == nullptr) {
      return false;
    }
    if (m_size > 0) {
      std::copy_n(m_data.get(), m_size, p);
    }
    m_data.Reset(p);
    m_size = m_capacity = n;
    return true;
  }

  void Copy(const CBuffer& other) {
    if (&other == this) {
      return;
    }
    Free();
    if (other.m_size == 0) {
      return;
    }
    T* p = new (std::nothrow) T[other.m_size]();
    if (p == nullptr) {
      return;
    }
    std::copy_n(other.m_data.get(), other.m_size, p);
    m_data.Reset(p);
    m_size = m_capacity = other.m_size;
  }

  void Free() {
    m_data.Release();
    m_size = m_capacity = 0;
  }

  UINT GetSize() const { return m_size; }
  UINT GetCapacity() const { return m_capacity; }
  T* GetData() const { return m_size == 0 ? nullptr : m_data.get(); }

 private:
  CArrayPtr<T> m_data;
  UINT m_size = 0;
  UINT m_capacity = 0;
};

}  // namespace Quorvane::System::Types
