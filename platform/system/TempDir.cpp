/*
 * Makes or reuses the per-user temp directory. It then opens the directory with O_NOFOLLOW and
 * O_DIRECTORY and checks its type and owner through that descriptor, so a link or another user's
 * entry yields an empty path.
 */
#include "platform/system/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string GetClientTempPath() {
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, and trailing slashes are dropped: "/var/tmp//" becomes
  // "/var/tmp".
  std::string dir = (base && *base == '/') ? base : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/qvclient-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
  close(fd);
  if (!ok) return {};
  return dir + "/";
}

}  // namespace platform
