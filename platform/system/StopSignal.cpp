/*
 * Delivers SIGTERM and SIGINT through a signalfd that a MessageLoop watches. Watch blocks the
 * signals before it creates the descriptor, because a signalfd sees only blocked signals. Close
 * removes the watch and the descriptor but leaves the signals blocked.
 */
#include "platform/system/StopSignal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

#include "platform/loop/MessageLoop.h"

namespace platform {

namespace {

sigset_t StopSet() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  return stop;
}

}  // namespace

void StopSignal::Hold() {
  const sigset_t stop = StopSet();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

bool StopSignal::Watch(MessageLoop& loop, std::function<void(int signal)> onStop) {
  Close();
  Hold();
  const sigset_t stop = StopSet();
  m_fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (m_fd < 0) return false;
  const int fd = m_fd;
  m_watch = loop.Watch(fd, MessageLoop::kWatchRead, [fd, onStop = std::move(onStop)](std::uint32_t) {
    signalfd_siginfo info;
    // The descriptor is non-blocking, so each readiness drains every queued signal and stops at
    // the first short or failed read.
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      onStop(static_cast<int>(info.ssi_signo));
    }
  });
  if (m_watch == 0) {
    Close();
    return false;
  }
  m_loop = &loop;
  return true;
}

void StopSignal::Close() {
  if (m_watch != 0 && m_loop != nullptr) m_loop->Unwatch(m_watch);
  m_watch = 0;
  m_loop = nullptr;
  if (m_fd >= 0) close(std::exchange(m_fd, -1));
}

}  // namespace platform
