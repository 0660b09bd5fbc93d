// CParamSetPtr: a parameter set with whether its holder owns it; only an owned set is deleted
// with the pointer.
#pragma once

#include <utility>

#include "foundation/config/ParamSet.h"

// Pairs a raw parameter-set pointer with an ownership flag, so that a holder deletes the set only
// when it owns it. It can only be moved: a move hands over both the pointer and the flag and
// leaves the source empty and non-owning, so that at most one holder ever deletes a set.
class CParamSetPtr {
 public:
  CParamSetPtr() = default;
  CParamSetPtr(Quorvane::QVAutolink::Protocol::CParamSet* set, bool owns) : m_set(set), m_owns(owns) {}
  CParamSetPtr(CParamSetPtr&& other) noexcept
      : m_set(std::exchange(other.m_set, nullptr)), m_owns(std::exchange(other.m_owns, false)) {}
  CParamSetPtr& operator=(CParamSetPtr&& other) noexcept {
    // Without this guard, Release would delete the very set that is about to be taken over.
    if (this != &other) {
      Release();
      m_set = std::exchange(other.m_set, nullptr);
      m_owns = std::exchange(other.m_owns, false);
    }
    return *this;
  }
  ~CParamSetPtr() { Release(); }

  Quorvane::QVAutolink::Protocol::CParamSet* Get() const { return m_set; }
  Quorvane::QVAutolink::Protocol::CParamSet* operator->() const { return m_set; }
  Quorvane::QVAutolink::Protocol::CParamSet& operator*() const { return *m_set; }
  bool Owns() const { return m_owns; }

 private:
  // A set that is not owned is only forgotten, never deleted.
  void Release() {
    if (m_owns) {
      delete m_set;
    }
    m_set = nullptr;
    m_owns = false;
  }

  Quorvane::QVAutolink::Protocol::CParamSet* m_set = nullptr;
  bool m_owns = false;
};
