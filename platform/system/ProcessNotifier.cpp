/*
 * Implements the per-user message targets as UNIX datagram sockets. Create makes the class folder,
 * binds a socket at <folder>/<pid> with sender credentials switched on and lets the thread's
 * message loop call Receive when it is readable; Close undoes this in reverse. SetTitle adds a
 * symbolic link to that socket under titles/<hex title>/<pid>, which FindTitle and PostToTitle
 * list and connect through. Broadcast sends to every socket file in its own class folder. Links
 * and sockets whose process has gone are removed when a send or connect finds them refused or
 * missing.
 */
#include "platform/system/ProcessNotifier.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/loop/MessageLoop.h"

namespace platform {

namespace {

constexpr std::uint32_t kMagic = 0x4d575651;  // "QVWM"

// Sent and received as raw bytes, 24 bytes with no padding, so the sending and receiving processes
// must lay it out the same way.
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
  // lstat does not follow a symbolic link, so a link placed where the folder should be is refused
  // as not a folder.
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
  // The path must leave room for the terminating null that the memset above supplies: on Linux,
  // with a 108-byte sun_path, a 107-byte path fits and a 108-byte one is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// The folder of the targets with `title`: the title's bytes in hex, so that any title makes one
// file name.
std::string TitleFolder(const std::string& title) {
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char c : title) {
    // Each byte becomes two lowercase hex digits, e.g. the title "ab" makes the folder "6162".
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return ProcessNotifier::RuntimeFolder() + "/titles/" + name;
}

// The entries of the title's targets in other processes, in name order.
std::vector<std::string> TitleEntries(const std::string& title) {
  std::vector<std::string> entries;
  if (title.empty()) return entries;
  const std::string folder = TitleFolder(title);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return entries;
  // This process's own link is named by its pid, so it is skipped and a process never finds
  // itself.
  const std::string own = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && own != entry->d_name) entries.push_back(folder + "/" + entry->d_name);
  }
  ::closedir(dir);
  // Sorting by name makes the order in which targets are tried fixed; it is text order, so "100"
  // comes before "99".
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Whether the target socket at `path` (".../<class>/<pid>") is one of `className`; any class
// when that is empty.
bool OfClass(const std::string& path, const std::string& className) {
  if (className.empty()) return true;
  const std::size_t slash = path.rfind('/');
  // The guard keeps start - 1 from going below zero.
  if (slash == std::string::npos || slash < className.size() + 1) return false;
  const std::size_t start = slash - className.size();
  // For ".../cls/123" and "cls" the last slash is at the position before "123", start is three
  // characters before it, and the character before start must be a slash, so "xcls" does not
  // match.
  return path[start - 1] == '/' && path.compare(start, className.size(), className) == 0;
}

// A datagram socket connected to the target that the title entry `link` names, when that is a
// socket of this user of `className` (any class when empty) that a process receives on; -1
// otherwise. An entry whose process has ended is removed.
int ConnectTitleEntry(const std::string& link, const std::string& className) {
  char target[sizeof(sockaddr_un::sun_path)];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // A length that fills the buffer may have been cut short, and such a path would not fit a socket
  // address anyway.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return -1;
  const std::string path(target, static_cast<std::size_t>(length));
  if (!OfClass(path, className)) return -1;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // The link points to a socket file that no longer exists, so the link is stale.
    if (errno == ENOENT) ::unlink(link.c_str());
    return -1;
  }
  sockaddr_un addr{};
  // Only a socket owned by this effective user is trusted as a target.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || !Address(path, addr)) return -1;
  // Non-blocking so that a later send to a receiver whose queue is full fails instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Refused means the socket file is there but nobody is bound to it any more.
    if (errno == ECONNREFUSED) ::unlink(link.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string ProcessNotifier::RuntimeFolder() {
  // QV_RUNTIME_DIR wins over everything, then root's fixed folder, then XDG_RUNTIME_DIR, then a
  // per-uid folder in /tmp.
  if (const char* dir = std::getenv("QV_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (::geteuid() == 0) return "/run/quorvane";
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0')
    return std::string(dir) + "/quorvane";
  return "/tmp/quorvane-" + std::to_string(::geteuid());
}

bool ProcessNotifier::Create(const std::string& className, Handler handler, Refused refused) {
  // A second Create first releases the previous socket, watch and title.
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
  // Non-blocking so Receive can read until the queue is empty without stalling the loop.
  m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_PASSCRED makes the kernel attach each sender's credentials, which Receive needs to decide
  // whom to hear.
  if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    m_errno = errno;
    m_error = std::string("socket: ") + std::strerror(errno);
    Close();
    return false;
  }
  ::unlink(m_path.c_str());  // a socket left by an ended process of the same ID
  // Binding creates the socket file at m_path; it would fail with EADDRINUSE if a stale file were
  // still there.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    m_errno = errno;
    m_error = "bind " + m_path + ": " + std::strerror(errno);
    Close();
    return false;
  }
  m_handler = std::move(handler);
  m_refused = std::move(refused);
  // The callback holds `this`, so the object must stay in place until Close removes the watch;
  // copying is deleted for the same reason.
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
  RemoveTitle();
  if (m_watch != 0) {
    // The watch is removed through MessageLoop::Current(); when that returns null the watch id is
    // only forgotten.
    if (MessageLoop* loop = MessageLoop::Current()) loop->Unwatch(m_watch);
    m_watch = 0;
  }
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
  }
}

bool ProcessNotifier::SetTitle(const std::string& title) {
  // The old title goes first, so a failed SetTitle leaves the target without any title.
  RemoveTitle();
  if (title.empty()) return true;
  if (m_fd < 0) {
    m_error = "the title \"" + title + "\" needs an open target";
    return false;
  }
  // 120 bytes become 240 hex characters, within the usual 255-byte limit of a file name.
  constexpr std::size_t kMaxTitle = 120;  // two hex digits a byte within a file name
  if (title.size() > kMaxTitle) {
    m_error = "the title \"" + title + "\" is longer than " + std::to_string(kMaxTitle) + " bytes";
    return false;
  }
  const std::string base = RuntimeFolder();
  const std::string folder = TitleFolder(title);
  if (!MakeFolder(base, 0700) || !MakeFolder(base + "/titles", 0700) || !MakeFolder(folder, 0700)) {
    m_error = "cannot create " + folder + " for the title \"" + title + "\": " + std::strerror(errno);
    return false;
  }
  const std::string link = folder + "/" + std::to_string(::getpid());
  ::unlink(link.c_str());  // left by an ended process of the same ID
  // The link holds the absolute socket path; its class is read back from the folder in that path
  // by OfClass.
  if (::symlink(m_path.c_str(), link.c_str()) != 0) {
    m_error = "cannot create " + link + " for the title \"" + title + "\": " + std::strerror(errno);
    return false;
  }
  m_titleLink = link;
  return true;
}

void ProcessNotifier::RemoveTitle() {
  if (!m_titleLink.empty()) ::unlink(m_titleLink.c_str());
  m_titleLink.clear();
}

bool ProcessNotifier::FindTitle(const std::string& title, const std::string& className) {
  for (const std::string& link : TitleEntries(title)) {
    const int fd = ConnectTitleEntry(link, className);
    // A connect succeeds only while some process is bound to the socket, so a connected descriptor
    // proves a live target; it is closed straight away.
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

bool ProcessNotifier::PostToTitle(const std::string& title, const std::string& className, UINT message,
                                  WPARAM wParam, LPARAM lParam) {
  const Datagram datagram{kMagic, message, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam)};
  for (const std::string& link : TitleEntries(title)) {
    const int fd = ConnectTitleEntry(link, className);
    if (fd < 0) continue;
    const bool sent = ::send(fd, &datagram, sizeof datagram, 0) == static_cast<ssize_t>(sizeof datagram);
    ::close(fd);
    // Stops at the first target that takes the whole datagram; later entries are not sent to.
    if (sent) return true;
  }
  return false;
}

void ProcessNotifier::Receive() {
  // The loop drains every queued datagram on one wake-up and ends when recvmsg fails, normally
  // with EAGAIN.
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
    // The sender's uid is compared with this process's real uid; root is always heard.
    if (credentials == nullptr || (credentials->uid != ::getuid() && credentials->uid != 0)) {
      // The refused callback gets ~0u when the datagram came without credentials.
      if (m_refused) m_refused(credentials != nullptr ? credentials->uid : ~0u);
      continue;
    }
    // Short datagrams and those without the magic number are dropped silently, after the sender
    // check.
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
    // The folder holds only this class's sockets, so every other entry is a target; this process's
    // own socket is left out.
    if (entry->d_name[0] != '.' && path != m_path) targets.push_back(path);
  }
  ::closedir(dir);
  const Datagram datagram{kMagic, message, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam)};
  // One unconnected socket serves every target through sendto.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  int reached = 0;
  for (const std::string& path : targets) {
    sockaddr_un addr{};
    if (!Address(path, addr)) continue;
    // A send that fails for another reason, such as a full receive queue (EAGAIN), is not counted
    // and leaves the target in place.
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
