/*
 * Writes the date-and-elapsed-time prefix and the process-and-thread prefix into the line being
 * composed.
 */
#include "ica_plugin/log/LogAffixes.h"

#include <cstdio>

#include "platform/system/ProcessInfo.h"

namespace Quorvane::Logging {

void CLogPrefixDate::Apply(CLogStreamMem& line) {
  const auto now = std::chrono::steady_clock::now();
  // Example: lines written 12.5 ms apart show (12.50). m_start moves to now, so each value covers
  // only the gap since this prefix's previous line.
  const double elapsed = std::chrono::duration<double, std::milli>(now - m_start).count();
  m_start = now;
  const platform::LocalTime t = platform::GetLocalTime();
  char text[80];
  const int n = std::snprintf(text, sizeof text, "%.2d.%.2d.%.4d %.2d:%.2d:%.2d (%6.2f) ", t.day, t.month, t.year,
                              t.hour, t.minute, t.second, elapsed);
  // A negative count from snprintf writes nothing into the line.
  if (n > 0) line.Write(text, static_cast<std::size_t>(n));
}

void CLogPrefixTIdPId::Apply(CLogStreamMem& line) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "PID(0x%X) TID(0x%X) ", platform::GetCurrentProcessId(),
                              platform::GetCurrentThreadId());
  if (n > 0) line.Write(text, static_cast<std::size_t>(n));
}

}  // namespace Quorvane::Logging
