#include "platform/loop/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/system/ProcessInfo.h"
#include "platform/text/WinError.h"

namespace platform {
namespace {

std::string LockDirectory() {
  if (const char* env = std::getenv("QV_LOCK_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  if (::geteuid() == 0) {
    return "/run/quorvane";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/quorvane";
  }
  return "/tmp/quorvane-" + std::to_string(::geteuid());
}

// The lock directory belongs to this process's user alone, so no other user can hold one of its
// locks (and stall whoever waits for it) or put a link in place of a lock file. Created with mode
// 0700 when missing; an existing one must be a directory of this user that nobody else may write
// to. Returns an empty text when it may be used, else why not.
std::string CheckLockDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::strerror(errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return "it is a symbolic link";
  }
  if (!S_ISDIR(st.st_mode)) {
    return "it is not a directory";
  }
  if (st.st_uid != ::geteuid()) {
    return "it belongs to user " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "other users may write to it";
  }
  return {};
}

void ReportRefusedDirectory(const std::string& dir, const std::string& why) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    std::fprintf(stderr, "Lock directory %s not used: %s\n", dir.c_str(), why.c_str());
  }
}

}  // namespace

std::string NamedMutex::LockFilePath(const std::string& name) {
  std::string file = "qv-";
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.';
    file += plain ? c : '_';
  }
  return LockDirectory() + "/" + file + ".lock";
}

NamedMutex::NamedMutex(std::string name) : m_name(std::move(name)) {}

int NamedMutex::OpenLockFile() {
  const std::string dir = LockDirectory();
  if (const std::string why = CheckLockDirectory(dir); !why.empty()) {
    ReportRefusedDirectory(dir, why);
    m_lastError = static_cast<DWORD>(ERROR_ACCESS_DENIED);
    return -1;
  }
  const std::string path = LockFilePath(m_name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    ReportRefusedDirectory(dir, path + ": " + std::strerror(error));
    m_lastError = WinErrorFromErrno(error);
  }
  return fd;
}

DWORD NamedMutex::Create() {
  const int fd = OpenLockFile();
  if (fd < 0) {
    return m_lastError.load();
  }
  ::close(fd);
  m_lastError = 0;
  return 0;
}

NamedMutex::~NamedMutex() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

bool NamedMutex::Lock(DWORD timeoutMs) {
  const std::uint64_t start = GetTickCount64();
  if (timeoutMs == INFINITE) {
    m_local.lock();
  } else if (!m_local.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
    return false;
  }
  const int fd = OpenLockFile();
  if (fd < 0) {
    m_local.unlock();
    return false;
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      m_fd = fd;
      m_lastError = 0;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
    if (timeoutMs != INFINITE && GetTickCount64() - start >= timeoutMs) {
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  m_lastError = static_cast<DWORD>(ERROR_TIMEOUT);
  ::close(fd);
  m_local.unlock();
  return false;
}

void NamedMutex::Unlock() {
  if (m_fd >= 0) {
    ::close(m_fd);  // Closing the only descriptor releases the flock.
    m_fd = -1;
    m_local.unlock();
  }
}

}  // namespace platform
