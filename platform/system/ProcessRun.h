// One run of a process on this machine, in a form that outlives it: its process id together with
// what tells it from a later process that got the same id (its start time), from a process of
// another pid namespace and from a process of an earlier boot. What a run leaves behind carries
// it, so that a later run can tell whether the one that left it still runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/WinTypes.h"

namespace platform {

struct ProcessRun {
  DWORD pid = 0;
  unsigned long long startTicks = 0;  // start after boot, in clock ticks (/proc/PID/stat)
  std::string pidNamespace;           // the pid namespace ("pid:[4026531836]"); empty when unknown
  std::string bootId;                 // the kernel's boot id; empty when unknown

  // This process.
  static ProcessRun Current();
  // "PID START NAMESPACE BOOT", "-" for what is unknown.
  std::string Text() const;
  // The run that Text() wrote; nullopt for anything else.
  static std::optional<ProcessRun> Parse(std::string_view text);

  // Certainly over: it ran in an earlier boot, or no process of its id runs in this pid namespace,
  // or the one that does started at another time (the id was used again), or it is a zombie.
  // False while it runs, and whenever that cannot be told (another or an unknown pid namespace,
  // a process this one may not look at).
  bool HasEnded() const;
};

}  // namespace platform
