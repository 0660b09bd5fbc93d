// Locks of the plug-in: a critical section within the process, a named mutex across processes,
// and a scoped lock over either.
#pragma once

#include <mutex>
#include <new>
#include <string>

#include "ica_plugin/system/Types.h"
#include "platform/loop/NamedMutex.h"

namespace Quorvane::System::Synchronization {

// Closes a handle of a named mutex: this process's hold on the name ends.
inline void CloseMutexHandle(platform::NamedMutex* mutex) { delete mutex; }
// The handle of a named mutex; copies share it and the last one closes it.
using CMutexHandle = Types::CWinHandle<platform::NamedMutex*, &CloseMutexHandle>;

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
  // Opens the mutex `name`. Without memory for it the handle is invalid (last error 8), and every
  // operation does nothing and fails.
  explicit CMutex(const std::string& name) : m_handle(new (std::nothrow) platform::NamedMutex(name)) {
    if (!m_handle.IsValid()) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Whether the mutex can be taken at all (its lock file can be made); else false with the error.
  bool Create() {
    if (!m_handle.IsValid()) return false;
    const DWORD error = m_handle.GetHandle()->Create();
    SetLastError(error);
    return error == 0;
  }
  // A failed wait keeps its reason as the last error.
  bool Lock(DWORD timeoutMs) override {
    if (!m_handle.IsValid()) return false;
    if (m_handle.GetHandle()->Lock(timeoutMs)) return true;
    SetLastError(m_handle.GetHandle()->LastError());
    return false;
  }
  void Unlock() override {
    if (m_handle.IsValid()) m_handle.GetHandle()->Unlock();
  }

 private:
  CMutexHandle m_handle;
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
