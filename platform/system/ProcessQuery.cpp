/*
 * Holds a descriptor on /proc/<pid> so later reads of that process go through the same directory
 * with readlinkat; Open must succeed before GetProgramName, which otherwise reports EBADF.
 */
#include "platform/system/ProcessQuery.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

ProcessQuery::~ProcessQuery() {
  if (m_fd >= 0) close(m_fd);
}

bool ProcessQuery::Open(DWORD pid, int& error) {
  // Reopening closes the earlier directory first; after a failed Open the object holds none.
  if (m_fd >= 0) close(std::exchange(m_fd, -1));
  const std::string path = "/proc/" + std::to_string(pid);
  m_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) {
    error = errno;
    return false;
  }
  return true;
}

bool ProcessQuery::GetProgramName(std::string& name, int& error) const {
  if (m_fd < 0) {
    error = EBADF;
    return false;
  }
  char path[PATH_MAX];
  const ssize_t n = readlinkat(m_fd, "exe", path, sizeof path - 1);
  if (n <= 0) {
    // An empty link text is reported as ENOENT, since readlink set no error number.
    error = n < 0 ? errno : ENOENT;
    return false;
  }
  const std::string full(path, static_cast<std::size_t>(n));
  // "/usr/bin/tool" gives "tool"; with no slash, npos + 1 wraps to 0 and the whole text is kept.
  name = full.substr(full.find_last_of('/') + 1);
  return true;
}

}  // namespace platform
