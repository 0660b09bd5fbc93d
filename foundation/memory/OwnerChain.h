// The chain that links every owner of one shared value. Copies of an owner may live on several
// threads, so linking and unlinking take one process-wide lock; the owners themselves are not
// meant to be used by two threads at once.
#pragma once

#include <mutex>

namespace Quorvane::System::Types {

class COwnerChainLink {
 public:
  virtual ~COwnerChainLink() = default;

 protected:
  COwnerChainLink() = default;
  COwnerChainLink(const COwnerChainLink&) = delete;
  COwnerChainLink& operator=(const COwnerChainLink&) = delete;

  static std::mutex& ChainLock() {
    static std::mutex lock;
    return lock;
  }

  // Links this (unlinked) owner directly after `other`. Caller holds ChainLock().
  void LinkAfter(COwnerChainLink& other) {
    m_prev = &other;
    m_next = other.m_next;
    if (other.m_next != nullptr) {
      other.m_next->m_prev = this;
    }
    other.m_next = this;
  }

  // Unlinks this owner; returns true when it was the last one. Caller holds ChainLock().
  bool Unlink() {
    const bool last = m_prev == nullptr && m_next == nullptr;
    if (m_prev != nullptr) {
      m_prev->m_next = m_next;
    }
    if (m_next != nullptr) {
      m_next->m_prev = m_prev;
    }
    m_prev = nullptr;
    m_next = nullptr;
    return last;
  }

 private:
  COwnerChainLink* m_prev = nullptr;
  COwnerChainLink* m_next = nullptr;
};

}  // namespace Quorvane::System::Types
