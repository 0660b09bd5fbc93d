// Clocks and identities of the running process.
#pragma once

#include <cstdint>

#include "platform/text/WinTypes.h"

namespace platform {

struct LocalTime {
  int year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;
  int minute;
  int second;
  int milliseconds;
};

LocalTime GetLocalTime();
DWORD GetCurrentProcessId();
// A small per-thread number (the kernel's thread id).
DWORD GetCurrentThreadId();
// Milliseconds of a monotonic clock.
std::uint64_t GetTickCount64();
inline DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

}  // namespace platform
