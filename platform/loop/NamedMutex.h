// NamedMutex: a mutex shared by the processes of one user under one name, held as a flock on a
// lock file in that user's own lock directory ($QV_LOCK_DIR, else /run/quorvane for root, else
// $XDG_RUNTIME_DIR/quorvane, else /tmp/quorvane-UID; mode 0700). The kernel releases it when the
// holder dies. Threads of one process exclude each other too.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/text/WinTypes.h"

namespace platform {

class NamedMutex {
 public:
  // `name` may hold any characters ("Global\Name" included); it is mapped to a safe file name.
  explicit NamedMutex(std::string name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Makes sure the mutex can be taken: the lock directory is this user's own and the lock file can
  // be opened (or made). 0, or the Windows error code of what failed (said once on stderr).
  DWORD Create();
  // Waits at most `timeoutMs` (INFINITE: without limit). False on time-out (LastError 1460), or
  // when the lock directory is not this user's own or the lock file cannot be opened (said once on
  // stderr; LastError the error of Create).
  bool Lock(DWORD timeoutMs);
  void Unlock();
  // Why the last Create or Lock failed; 0 after a success.
  DWORD LastError() const { return m_lastError; }

  // The lock file used for `name`.
  static std::string LockFilePath(const std::string& name);

 private:
  // Opens (or makes) the lock file after checking its directory; -1 with m_lastError set.
  int OpenLockFile();

  std::string m_name;
  std::timed_mutex m_local;
  int m_fd = -1;
  std::atomic<DWORD> m_lastError{0};
};

}  // namespace platform
