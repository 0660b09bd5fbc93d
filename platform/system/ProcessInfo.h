// Clocks and identities of the running process.
#pragma once

#include <cstdint>
#include <string>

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

// Whether the process runs with the administrator's (root's) rights.
bool IsSuperUser();
// Whether a user account of this name exists on the machine.
bool AccountExists(const std::string& name);

}  // namespace platform
