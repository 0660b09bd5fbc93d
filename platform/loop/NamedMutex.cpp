#include "platform/loop/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/system/ProcessInfo.h"

namespace platform {
namespace {

bool UsableDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Sticky and writable by all, like /tmp: every user's processes create their lock files here.
    if (::mkdir(dir.c_str(), 01777) != 0 && errno != EEXIST) {
      return false;
    }
    ::chmod(dir.c_str(), 01777);
    if (::stat(dir.c_str(), &st) != 0) {
      return false;
    }
  }
  return S_ISDIR(st.st_mode) && ::access(dir.c_str(), X_OK) == 0;
}

std::string LockDirectory() {
  if (const char* env = std::getenv("QV_LOCK_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  static const std::string dir = UsableDirectory("/run/lock/quorvane") ? "/run/lock/quorvane" : "/tmp";
  return dir;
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
  const std::string path = LockFilePath(m_name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);  // Other users open it for reading; flock needs no more.
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    m_local.unlock();
    return false;
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      m_fd = fd;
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
