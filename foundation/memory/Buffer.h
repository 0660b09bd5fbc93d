// CBuffer: a sized, zero-filled buffer of T on an owning array pointer. Sizes count elements.
// Bytes beyond the size are zero after every operation. Not copyable except through Copy.
#pragma once

#include <algorithm>
#include <concepts>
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

  // Copies at most GetSize() - offset elements of `data` to `offset`; nothing for an offset at or
  // beyond the size. The number of elements copied.
  UINT CopyAt(const T* data, UINT length, UINT offset) {
    if (data == nullptr || offset >= m_size) {
      return 0;
    }
    const UINT count = std::min(length, m_size - offset);
    std::copy_n(data, count, m_data.get() + offset);
    return count;
  }

  // Text operations of a buffer of characters (UTF-8 text); sizes count bytes and the text ends
  // at its first NUL (or at the size).
  UINT GetLength() const
    requires std::same_as<T, char>
  {
    return m_size == 0 ? 0 : static_cast<UINT>(std::find(m_data.get(), m_data.get() + m_size, '\0') - m_data.get());
  }
  const char* c_str() const
    requires std::same_as<T, char>
  {
    return m_size == 0 ? "" : m_data.get();
  }
  bool Assign(const char* text)
    requires std::same_as<T, char>
  {
    if (text == nullptr) {
      return false;
    }
    const std::size_t length = std::strlen(text);
    if (!Allocate(static_cast<UINT>(length + 1))) {
      return false;
    }
    std::copy_n(text, length, m_data.get());
    return true;
  }
  bool Clear()
    requires std::same_as<T, char>
  {
    return Assign("");
  }
  // Appends `length` characters of `text` (0: all of it), never reading past its NUL; grows the
  // buffer by 1 KiB beyond the need when the text would fill it.
  bool Append(const char* text, UINT length = 0)
    requires std::same_as<T, char>
  {
    if (text == nullptr || *text == '\0') {
      return false;
    }
    const UINT add = static_cast<UINT>(length == 0 ? std::strlen(text) : static_cast<std::size_t>(std::find(text, text + length, '\0') - text));
    const UINT current = GetLength();
    if (current + add + 1 >= m_size && !Resize(current + add + 1025, true)) {
      return false;
    }
    std::copy_n(text, std::min(add, m_size - current - 1), m_data.get() + current);
    return true;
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
