// A stopwatch on a performance counter, and the counter itself.
#pragma once

#include <chrono>
#include <cstdint>

namespace Quorvane::VirtualChannel {

class CCounter {
 public:
  // The counter's value now (0: it cannot be read) and its ticks per second.
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t Frequency() const { return 1000000000; }
};

class CStopwatch {
 public:
  explicit CStopwatch(const CCounter& counter) : m_counter(&counter), m_frequency(counter.Frequency()) {}
  void Restart() { m_start = m_counter->Now(); }
  // Milliseconds since the last restart; 0 when the counter is unusable or never started.
  double Elapsed() const {
    const std::int64_t now = m_counter->Now();
    if (m_frequency == 0 || m_start == 0 || now == 0) return 0.0;
    return static_cast<double>(now - m_start) / static_cast<double>(m_frequency) * 1000.0;
  }

 private:
  const CCounter* m_counter;
  std::int64_t m_frequency;
  std::int64_t m_start = 0;
};

}  // namespace Quorvane::VirtualChannel
