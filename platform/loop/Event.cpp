/*
 * Implements an auto-reset event on a non-blocking eventfd: Set adds to its counter, and taking
 * the signal reads the counter back to zero. Waiting polls the descriptors and then tries to take
 * each one, so a signal another waiter takes between the poll and the read only sends the loop
 * back to polling.
 */
#include "platform/loop/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/system/ProcessInfo.h"

namespace platform {

Event::Event() {
  m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_fd < 0) {
    throw std::runtime_error("eventfd failed");
  }
}

Event::~Event() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

void Event::Set() {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) means the event is set already.
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Reset() { TryTake(); }

bool Event::TryTake() { return TakeEventSignal(m_fd); }

// One read returns the whole count and zeroes it, so several Sets before one take give a single
// signal; an empty counter fails with EAGAIN and gives false.
bool TakeEventSignal(int fd) {
  std::uint64_t value = 0;
  for (;;) {
    if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

bool Event::Wait(DWORD timeoutMs) {
  Event* self = this;
  return WaitForEvents(&self, 1, timeoutMs) == WAIT_OBJECT_0;
}

DWORD WaitForEvents(Event* const* events, std::size_t count, DWORD timeoutMs) {
  if (count == 0 || events == nullptr) {
    return WAIT_FAILED;
  }
  std::vector<pollfd> fds(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
  }
  // The timeout counts from this start, so repeated polls after EINTR or lost races still end at
  // timeoutMs in total: 500 ms with 320 elapsed polls for 180.
  const std::uint64_t start = GetTickCount64();
  for (;;) {
    // Lowest index first: another waiter may take a signal between poll and read.
    for (std::size_t i = 0; i < count; ++i) {
      if (events[i]->TryTake()) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
    }
    int wait = -1;
    if (timeoutMs != INFINITE) {
      const std::uint64_t elapsed = GetTickCount64() - start;
      if (elapsed >= timeoutMs) {
        return WAIT_TIMEOUT;
      }
      wait = static_cast<int>(timeoutMs - elapsed);
    }
    const int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno != EINTR) {
      return WAIT_FAILED;
    }
  }
}

}  // namespace platform
