/*
 * Reads the wall clock, a monotonic clock and the identity of the process, thread and user from
 * the C library and the kernel.
 */
#include "platform/system/ProcessInfo.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace platform {

LocalTime GetLocalTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The millisecond part of the same instant, e.g. 1700000000123 ms since the epoch gives 123.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(ms)};
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

// The kernel's thread id, which the C library has no wrapper for here, so it is asked for through
// syscall.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

std::uint64_t GetTickCount64() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Only the effective user counts: a set-user-ID program run by root as another user is not root
// here.
bool IsSuperUser() { return geteuid() == 0; }

bool AccountExists(const std::string& name) { return !name.empty() && getpwnam(name.c_str()) != nullptr; }

}  // namespace platform
