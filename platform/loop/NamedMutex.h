// NamedMutex: a mutex shared by the processes of one user under one name, held as a flock on a
// lock file in that user's own lock directory ($QV_LOCK_DIR, else /run/quorvane for root, else
// $XDG_RUNTIME_DIR/quorvane, else /tmp/quorvane-UID; mode 0700). The kernel releases it when the
// holder dies. Threads of one process exclude each other too.
#pragma once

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

  // Waits at most `timeoutMs` (INFINITE: without limit). False on time-out, or when the lock
  // directory is not this user's own or the lock file cannot be opened (said once on stderr).
  bool Lock(DWORD timeoutMs);
  void Unlock();

  // The lock file used for `name`.
  static std::string LockFilePath(const std::string& name);

 private:
  std::string m_name;
  std::timed_mutex m_local;
  int m_fd = -1;
};

}  // namespace platform
