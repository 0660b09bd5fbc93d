// Test helper: a small file system of the test's own that can be filled, for what a full disk does
// to the programs the test starts.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace qvtest {

// Mounts a tmpfs of `size` ("1m") on the directory `dir` in a mount namespace of this process
// alone, which the programs it starts share. A process that is not root makes itself root of a user
// namespace of its own first (where the system allows that). Empty when mounted, else why not.
inline std::string MountSmallFileSystem(const std::string& dir, const char* size) {
  if (::geteuid() != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return std::string("no user namespace: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("qvsmall", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
    return std::string("no tmpfs: ") + std::strerror(errno);
  return std::string();
}

// Fills the file system that holds `dir` up to its last byte with the file `dir`/fill; true when
// writing stopped for want of space.
inline bool FillFileSystem(const std::string& dir) {
  const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  ssize_t n = 0;
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

}  // namespace qvtest
