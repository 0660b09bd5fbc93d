/*
 * Runs one thread that polls a nonblocking inotify descriptor together with a stop event: each
 * wake-up that brings events drains them all, adds watches again for folders that may have
 * appeared, and sets the caller's event once. Start stops any earlier watch first, and Stop sets
 * the stop event and joins the thread before closing the descriptor, so the thread never reads a
 * closed one.
 */
#include "platform/system/DirectoryWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

namespace platform {

namespace {
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY;

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "/a" and a name with no slash both give "/"; "/var/lib/app" gives "/var/lib".
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

bool DirectoryWatch::Start(const std::vector<std::string>& folders, Event& changed) {
  Stop();
  m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_inotify < 0) {
    m_error = std::string("inotify_init1: ") + std::strerror(errno);
    return false;
  }
  try {
    m_stop = std::make_unique<Event>();
  } catch (const std::exception& e) {
    m_error = e.what();
    ::close(m_inotify);
    m_inotify = -1;
    return false;
  }
  m_folders = folders;
  m_changed = &changed;
  AddWatches();
  m_thread = std::make_unique<std::thread>(&DirectoryWatch::Run, this);
  return true;
}

void DirectoryWatch::Stop() {
  if (m_thread) {
    m_stop->Set();
    m_thread->join();
    m_thread.reset();
  }
  m_stop.reset();
  if (m_inotify >= 0) {
    ::close(m_inotify);
    m_inotify = -1;
  }
}

void DirectoryWatch::AddWatches() {
  // Adding a watch that exists again is harmless: inotify returns the same descriptor.
  for (const std::string& folder : m_folders) {
    if (IsFolder(folder)) {
      ::inotify_add_watch(m_inotify, folder.c_str(), kFileEvents);
    } else if (IsFolder(Parent(folder))) {
      ::inotify_add_watch(m_inotify, Parent(folder).c_str(), IN_CREATE | IN_MOVED_TO);
    }
  }
}

void DirectoryWatch::Run() {
  pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop->fd(), POLLIN, 0}};
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    bool any = false;
    while (::read(m_inotify, buffer, sizeof buffer) > 0) any = true;
    if (any) {
      AddWatches();  // a watched folder may have been created
      m_changed->Set();
    }
  }
}

}  // namespace platform
