/*
 * Identifies a process run by pid, start time from /proc/<pid>/stat, pid namespace link and boot
 * id, writes that as four blank-separated tokens and reads it back. Current gathers the values for
 * this process; HasEnded compares a stored run with Current and with the live /proc entry of its
 * pid.
 */
#include "platform/system/ProcessRun.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace platform {

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string PidNamespaceOf(const std::string& procDir) {
  char link[64];
  // The link text names the namespace, e.g. "pid:[4026531836]"; an unreadable link gives an empty
  // string.
  const ssize_t n = readlink((procDir + "/ns/pid").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The state letter and the start time of a process from /proc/PID/stat; false when it cannot be
// read (gone, or hidden from this process).
bool ReadStat(const std::string& procDir, char& state, unsigned long long& startTicks) {
  const std::string stat = ReadFirstLine(procDir + "/stat");
  // The command name in parentheses may hold blanks and parentheses: the fields follow its last ')'.
  const std::size_t close = stat.rfind(')');
  // close + 2 skips the ')' and the blank after it, e.g. in "12 (a) b) S 1 ..." the fields start
  // at "S".
  if (close == std::string::npos || close + 2 > stat.size()) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 is the state, field 22 the start time.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) state = field.empty() ? '?' : field[0];
    if (index == 22) {
      const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), startTicks);
      // Start time is the last field needed, so parsing ends here; a line with fewer fields
      // returns false below.
      return error == std::errc() && end == field.data() + field.size();
    }
  }
  return false;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

ProcessRun ProcessRun::Current() {
  ProcessRun run;
  run.pid = static_cast<DWORD>(getpid());
  char state = 0;
  // When /proc/self/stat cannot be read, startTicks stays 0.
  ReadStat("/proc/self", state, run.startTicks);
  run.pidNamespace = PidNamespaceOf("/proc/self");
  // Hidden where /proc shows processes only (the service's sandbox).
  run.bootId = ReadFirstLine("/proc/sys/kernel/random/boot_id");
  // A boot id that is empty or holds a blank or control character is treated as unknown.
  if (!IsToken(run.bootId)) run.bootId.clear();
  return run;
}

std::string ProcessRun::Text() const {
  // Unknown values are written as "-" so the text always has four tokens for Parse.
  return std::to_string(pid) + ' ' + std::to_string(startTicks) + ' ' +
         (IsToken(pidNamespace) ? pidNamespace : "-") + ' ' + (IsToken(bootId) ? bootId : "-");
}

std::optional<ProcessRun> ProcessRun::Parse(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t blank = text.find(' ', start);
    // Splits on every single blank: two blanks in a row give an empty part, which IsToken then
    // rejects.
    parts.push_back(text.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  for (const std::string_view part : parts)
    if (!IsToken(part)) return std::nullopt;
  ProcessRun run;
  // The pid must fit a positive pid_t, 1 to 0x7fffffff; "1234 5678 pid:[4026531836] -" parses to
  // pid 1234, startTicks 5678, that namespace and no boot id.
  if (!ParseNumber(parts[0], run.pid) || run.pid == 0 || run.pid > 0x7fffffff) return std::nullopt;
  if (!ParseNumber(parts[1], run.startTicks)) return std::nullopt;
  if (parts[2] != "-") run.pidNamespace = parts[2];
  if (parts[3] != "-") run.bootId = parts[3];
  return run;
}

bool ProcessRun::HasEnded() const {
  const ProcessRun self = Current();
  // A boot id difference counts only when both ids are known.
  if (!bootId.empty() && !self.bootId.empty() && bootId != self.bootId) return true;
  // Its id means another process, or none, in another pid namespace.
  if (pidNamespace.empty() || pidNamespace != self.pidNamespace) return false;
  if (pid == 0 || pid > 0x7fffffff) return false;
  // Signal 0 only checks for the process; ESRCH means none has this pid, while EPERM falls through
  // to the stat check.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  char state = 0;
  unsigned long long started = 0;
  if (!ReadStat("/proc/" + std::to_string(pid), state, started)) return false;
  // Same pid with another start time means the id was given to a later process; 'Z' and 'X' are a
  // zombie and a dead process.
  return started != startTicks || state == 'Z' || state == 'X';
}

}  // namespace platform
