// Locks of the plug-in: a critical section within the process, a named mutex across processes,
// and a scoped lock over either.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/log/ErrorHandler.h"
#include "platform/loop/NamedMutex.h"

namespace Quorvane::System::Types {
using ::CErrorHandler;
}

namespace Quorvane::System::Synchronization {

class CSyncObject : public Types::CErrorHandler {
 public:
  // Waits at most `timeoutMs` (INFINITE: without limit).
  virtual bool Lock(DWORD timeoutMs) = 0;
  virtual void Unlock() = 0;
};

class CCriticalSection : public CSyncObject {
 public:
  bool Lock(DWORD) override {
    m_mutex.lock();
    return true;
  }
  void Unlock() override { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

// A mutex shared by every process that opens the same name. The holder's death releases it, so
// a wait never returns with a mutex that nobody will release.
class CMutex : public CSyncObject {
 public:
  explicit CMutex(const std::string& name) : m_mutex(std::make_unique<platform::NamedMutex>(name)) {}
  // Whether the mutex can be taken at all (its lock file can be made); else false with the error.
  bool Create() {
    const DWORD error = m_mutex != nullptr ? m_mutex->Create() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    SetLastError(error);
    return error == 0;
  }
  // A failed wait keeps its reason as the last error.
  bool Lock(DWORD timeoutMs) override {
    if (m_mutex != nullptr && m_mutex->Lock(timeoutMs)) return true;
    SetLastError(m_mutex != nullptr ? m_mutex->LastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE));
    return false;
  }
  void Unlock() override {
    if (m_mutex != nullptr) m_mutex->Unlock();
  }

 private:
  std::unique_ptr<platform::NamedMutex> m_mutex;
};

// Holds `object` from construction (waiting without limit) to destruction.
class CScopedLock {
 public:
  explicit CScopedLock(CSyncObject& object) : m_object(object), m_count(object.Lock(INFINITE) ? 1 : 0) {}
  ~CScopedLock() {
    for (; m_count > 0; --m_count) m_object.Unlock();
  }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;
  bool IsLocked() const { return m_count > 0; }

 private:
  CSyncObject& m_object;
  int m_count;
};

}  // namespace Quorvane::System::Synchronization
