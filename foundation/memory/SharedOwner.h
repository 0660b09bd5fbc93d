// CArrayPtr, CClassPtr and CWinHandle: owners of one value (an array, an object, a handle) that
// share it by linking their copies into a chain; the last owner to let go frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

#include "foundation/memory/OwnerChain.h"

namespace Quorvane::System::Types {

// Common body of the three owners. Traits supply Empty() and Free(value).
template <typename V, typename Traits>
class CSharedOwner : public COwnerChainLink {
 public:
  CSharedOwner() = default;
  explicit CSharedOwner(V value) : m_value(value) {}
  CSharedOwner(const CSharedOwner& other) : COwnerChainLink() { Share(other); }
  CSharedOwner& operator=(const CSharedOwner& other) {
    if (this != &other) {
      Share(other);
    }
    return *this;
  }
  ~CSharedOwner() override { Release(); }

  // Gives up this owner's share; the last owner frees the value.
  void Release() {
    V value = Traits::Empty();
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(ChainLock());
      last = Unlink();
      value = std::exchange(m_value, Traits::Empty());
    }
    if (last) {
      Traits::Free(value);
    }
  }

  // Owns `value` alone from now on. Taking over the value this owner already holds changes nothing.
  void Reset(V value) {
    if (!Traits::IsEmpty(value) && value == Get()) {
      return;
    }
    Release();
    std::lock_guard<std::mutex> guard(ChainLock());
    m_value = value;
  }

  V Get() const {
    std::lock_guard<std::mutex> guard(ChainLock());
    return m_value;
  }

 private:
  void Share(const CSharedOwner& other) {
    {
      std::lock_guard<std::mutex> guard(ChainLock());
      if (other.m_value == m_value && !Traits::IsEmpty(m_value)) {
        return;  // Already owns the same value: nothing to release, nothing to link.
      }
    }
    Release();
    std::lock_guard<std::mutex> guard(ChainLock());
    auto& source = const_cast<CSharedOwner&>(other);
    m_value = source.m_value;
    if (!Traits::IsEmpty(m_value)) {
      LinkAfter(source);
    }
  }

  V m_value = Traits::Empty();
};

template <typename T>
struct ArrayTraits {
  static T* Empty() { return nullptr; }
  static bool IsEmpty(T* p) { return p == nullptr; }
  static void Free(T* p) { delete[] p; }
};

template <typename T>
struct ObjectTraits {
  static T* Empty() { return nullptr; }
  static bool IsEmpty(T* p) { return p == nullptr; }
  static void Free(T* p) { delete p; }
};

template <typename T>
class CArrayPtr : public CSharedOwner<T*, ArrayTraits<T>> {
 public:
  using Base = CSharedOwner<T*, ArrayTraits<T>>;
  CArrayPtr() = default;
  explicit CArrayPtr(T* p) : Base(p) {}
  T* get() const { return this->Get(); }
  T& operator[](std::size_t i) const { return this->Get()[i]; }
  explicit operator bool() const { return this->Get() != nullptr; }
};

template <typename T>
class CClassPtr : public CSharedOwner<T*, ObjectTraits<T>> {
 public:
  using Base = CSharedOwner<T*, ObjectTraits<T>>;
  CClassPtr() = default;
  explicit CClassPtr(T* p) : Base(p) {}
  void Attach(T* p) { this->Reset(p); }
  T* get() const { return this->Get(); }
  T* operator->() const { return this->Get(); }
  T& operator*() const { return *this->Get(); }
  explicit operator bool() const { return this->Get() != nullptr; }
};

}  // namespace Quorvane::System::Types

// Handle owner: the handle -1 means none (also after release); 0 also counts as none.
template <typename H, auto Close>
struct WinHandleTraits {
  static H FromInt(std::intptr_t v) {
    if constexpr (std::is_pointer_v<H>) {
      return reinterpret_cast<H>(v);
    } else {
      return static_cast<H>(v);
    }
  }
  static H Empty() { return FromInt(-1); }
  static bool IsEmpty(H h) { return h == FromInt(-1) || h == FromInt(0); }
  static void Free(H h) {
    if (!IsEmpty(h)) {
      Close(h);
    }
  }
};

template <typename H, auto Close>
class CWinHandle : public Quorvane::System::Types::CSharedOwner<H, WinHandleTraits<H, Close>> {
 public:
  using Base = Quorvane::System::Types::CSharedOwner<H, WinHandleTraits<H, Close>>;
  CWinHandle() = default;
  explicit CWinHandle(H h) : Base(h) {}
  H GetHandle() const { return this->Get(); }
  bool IsValid() const { return !WinHandleTraits<H, Close>::IsEmpty(this->Get()); }
};
