// How long the calls to the CUPS scheduler made for one request may take in all. A request (a
// status read, the start of a job's document, a printer's properties) opens a deadline on its
// thread; every call to the scheduler inside it (connecting, sending, waiting for the answer, and
// trying again on a new connection) ends by then, and a call made once it has passed fails at
// once. Deadlines nest: an inner one never reaches past the one around it, unless it is the
// deadline of a clean-up (a cancel), which gets its own time whatever is left of the request's.
#pragma once

#include <chrono>

namespace platform {

// What one request to the scheduler may take, in all.
constexpr int kSchedulerTimeoutMs = 5000;

class SchedulerDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { Nested, CleanUp };

  // kSchedulerTimeoutMs from now (or the deadline around it, when that comes first).
  explicit SchedulerDeadline(Kind kind = Kind::Nested);
  // At `at` (or the deadline around it, when that comes first).
  explicit SchedulerDeadline(Clock::time_point at);
  ~SchedulerDeadline();
  SchedulerDeadline(const SchedulerDeadline&) = delete;
  SchedulerDeadline& operator=(const SchedulerDeadline&) = delete;

  // Whether the calling thread is inside a deadline.
  static bool Active();
  // The time left to the calling thread's deadline: zero once it has passed or the thread's
  // requests were given up (SchedulerAbandon), kSchedulerTimeoutMs outside any.
  static std::chrono::milliseconds Remaining();

 private:
  Clock::time_point m_at;
  SchedulerDeadline* m_outer;
};

}  // namespace platform
