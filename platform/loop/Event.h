// Event: an auto-reset event on an eventfd. Set wakes one waiter (or the next one to wait) and
// resets itself when a wait takes it. Safe to use from any thread.
#pragma once

#include <cstddef>

#include "platform/text/WinTypes.h"

namespace platform {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was signalled within `timeoutMs` (INFINITE waits without limit); the
  // event is reset by taking it.
  bool Wait(DWORD timeoutMs);
  // Takes the signal when the event is set, without waiting.
  bool TryTake();
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// Takes the signal of an event's descriptor that another part owns (a library's event that its
// host waits for), without waiting; false when it was not set.
bool TakeEventSignal(int fd);

// Waits until one of `events` is signalled and takes it. Returns WAIT_OBJECT_0 + index (the lowest
// index among those signalled), WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitForEvents(Event* const* events, std::size_t count, DWORD timeoutMs);

}  // namespace platform
