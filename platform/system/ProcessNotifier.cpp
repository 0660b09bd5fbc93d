#include "platform/system/ProcessNotifier.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/loop/MessageLoop.h"

namespace platform {

namespace {

constexpr std::uint32_t kMagic = 0x4d575651;  // "QVWM"

struct Datagram {
  std::uint32_t magic;
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
};

// Creates the folder, or takes the one there when it is a real folder of this user or root (a
// folder in a shared place that another user made first is refused).
bool MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    errno = EPERM;
    return false;
  }
  return true;
}

bool Address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

std::string ProcessNotifier::RuntimeFolder() {
  if (const char* dir = std::getenv("QV_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (::geteuid() == 0) return "/run/quorvane";
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0')
    return std::string(dir) + "/quorvane";
  return "/tmp/quorvane-" + std::to_string(::geteuid());
}

bool ProcessNotifier::Create(const std::string& className, Handler handler, Refused refused) {
  Close();
  m_errno = 0;
  const std::string base = RuntimeFolder();
  m_folder = base + "/" + className;
  if (!MakeFolder(base, 0700) || !MakeFolder(m_folder, 0700)) {
    m_errno = errno;
    m_error = "cannot create " + m_folder + ": " + std::strerror(errno);
    return false;
  }
  m_path = m_folder + "/" + std::to_string(::getpid());
  sockaddr_un addr{};
  if (!Address(m_path, addr)) {
    m_errno = ENAMETOOLONG;
    m_error = "the path " + m_path + " is too long for a socket";
    return false;
  }
  m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    m_errno = errno;
    m_error = std::string("socket: ") + std::strerror(errno);
    Close();
    return false;
  }
  ::unlink(m_path.c_str());  // a socket left by an ended process of the same ID
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    m_errno = errno;
    m_error = "bind " + m_path + ": " + std::strerror(errno);
    Close();
    return false;
  }
  m_handler = std::move(handler);
  m_refused = std::move(refused);
  m_watch = MessageLoop::ForCurrentThread().Watch(m_fd, MessageLoop::kWatchRead, [this](std::uint32_t) { Receive(); });
  if (m_watch == 0) {
    m_errno = errno;
    m_error = "the message loop cannot watch the socket";
    Close();
    return false;
  }
  m_error.clear();
  return true;
}

void ProcessNotifier::Close() {
  if (m_watch != 0) {
    if (MessageLoop* loop = MessageLoop::Current()) loop->Unwatch(m_watch);
    m_watch = 0;
  }
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
  }
}

void ProcessNotifier::Receive() {
  for (;;) {
    Datagram datagram{};
    iovec io{&datagram, sizeof datagram};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(m_fd, &header, 0);
    if (got < 0) return;  // nothing more (EAGAIN) or the socket is gone
    const ucred* credentials = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
    if (credentials == nullptr || (credentials->uid != ::getuid() && credentials->uid != 0)) {
      if (m_refused) m_refused(credentials != nullptr ? credentials->uid : ~0u);
      continue;
    }
    if (got != static_cast<ssize_t>(sizeof datagram) || datagram.magic != kMagic) continue;
    if (m_handler) {
      m_handler(datagram.message, static_cast<WPARAM>(datagram.wParam), static_cast<LPARAM>(datagram.lParam));
    }
  }
}

int ProcessNotifier::Broadcast(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_folder.empty()) return 0;
  DIR* dir = ::opendir(m_folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> targets;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string path = m_folder + "/" + entry->d_name;
    if (entry->d_name[0] != '.' && path != m_path) targets.push_back(path);
  }
  ::closedir(dir);
  const Datagram datagram{kMagic, message, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam)};
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  int reached = 0;
  for (const std::string& path : targets) {
    sockaddr_un addr{};
    if (!Address(path, addr)) continue;
    if (::sendto(fd, &datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
        static_cast<ssize_t>(sizeof datagram)) {
      ++reached;
    } else if (errno == ECONNREFUSED) {
      ::unlink(path.c_str());  // nobody receives there any more
    }
  }
  ::close(fd);
  return reached;
}

}  // namespace platform
