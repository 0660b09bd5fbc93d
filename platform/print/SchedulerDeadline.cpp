/*
 * Keeps a stack of deadlines for each thread. Each constructor links to the thread's current
 * deadline and makes itself current, and the destructor puts the outer one back, so deadlines must
 * end in reverse order on the thread that made them. Remaining reads only the innermost deadline.
 */
#include "platform/print/SchedulerDeadline.h"

#include <algorithm>

#include "platform/print/SchedulerAbandon.h"

namespace platform {

namespace {
thread_local SchedulerDeadline* t_current = nullptr;
}  // namespace

SchedulerDeadline::SchedulerDeadline(Kind kind)
    : m_at(Clock::now() + std::chrono::milliseconds(kSchedulerTimeoutMs)), m_outer(t_current) {
  // A CleanUp deadline skips this clamp, so a cancel gets its full kSchedulerTimeoutMs even when
  // the request around it has 10 ms left.
  if (kind == Kind::Nested && m_outer != nullptr) m_at = std::min(m_at, m_outer->m_at);
  t_current = this;
}

SchedulerDeadline::SchedulerDeadline(Clock::time_point at) : m_at(at), m_outer(t_current) {
  if (m_outer != nullptr) m_at = std::min(m_at, m_outer->m_at);
  t_current = this;
}

SchedulerDeadline::~SchedulerDeadline() { t_current = m_outer; }

bool SchedulerDeadline::Active() { return t_current != nullptr; }

std::chrono::milliseconds SchedulerDeadline::Remaining() {
  if (SchedulerAbandon::ThreadAbandoned()) return std::chrono::milliseconds(0);
  if (t_current == nullptr) return std::chrono::milliseconds(kSchedulerTimeoutMs);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_current->m_at - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace platform
