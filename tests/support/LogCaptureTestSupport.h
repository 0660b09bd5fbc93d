// Test helper: switches the debug log on into a file of a private settings store, and reads the
// lines back. Logging is off again when it goes.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log/DebugLogControl.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"
#include "support/TempRegistryTestSupport.h"

namespace qvtest {

class LogCapture {
 public:
  // The text after the line header "DD.MM.YYYY hh:mm:ss PID:0x<hex> THID:0x<hex>: " (upper-case
  // hexadecimal digits without leading zeros), or nothing when the line does not start with one.
  static std::optional<std::string> AfterHeader(const std::string& line) {
    const std::string shape = "00.00.0000 00:00:00 PID:0x";
    if (line.size() < shape.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == '0' ? !digit : line[i] != shape[i]) {
        return std::nullopt;
      }
    }
    std::size_t pos = shape.size();
    for (const char* next : {" THID:0x", ": "}) {
      const std::size_t start = pos;
      while (pos < line.size() && ((line[pos] >= '0' && line[pos] <= '9') || (line[pos] >= 'A' && line[pos] <= 'F'))) {
        ++pos;
      }
      if (pos == start || line[start] == '0' || line.compare(pos, std::strlen(next), next) != 0) {
        return std::nullopt;
      }
      pos += std::strlen(next);
    }
    return line.substr(pos);
  }

  explicit LogCapture(const TempRegistry& registry)
      : m_file(registry.Dir() + "/client.log") {
    ::setenv("QV_LOCK_DIR", registry.Dir().c_str(), 1);
  }
  ~LogCapture() {
    {
      TempRegistry empty;  // No switches: logging is off for what follows.
      ReadSwitchesAgain();
    }
    ::unsetenv("QV_LOCK_DIR");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Writes "DebugLevel" (of `levelType`) and "DebugFile" into the key `path` under `root`.
  bool SetSwitches(HKEY root, const char* path, DWORD level, DWORD levelType = REG_DWORD) const {
    HKEY key = nullptr;
    if (platform::RegCreateKeyEx(root, path, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      return false;
    }
    const std::string file = platform::Utf8ToUtf16LeBytes(m_file);
    const bool ok =
        platform::RegSetValueEx(key, "DebugLevel", levelType, reinterpret_cast<const BYTE*>(&level),
                                4) == ERROR_SUCCESS &&
        platform::RegSetValueEx(key, "DebugFile", REG_SZ, reinterpret_cast<const BYTE*>(file.data()),
                                static_cast<DWORD>(file.size())) == ERROR_SUCCESS;
    platform::RegCloseKey(key);
    return ok;
  }
  // Switches logging on with `level` through the machine key.
  bool SwitchOn(DWORD level) const {
    const bool ok = SetSwitches(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client", level);
    ReadSwitchesAgain();
    return ok;
  }

  // Has the process's logger read "DebugLevel" and "DebugFile" again, from the store as it is now.
  static void ReadSwitchesAgain() {
    CDebugLog& log = CDebugLog::Instance();
    std::lock_guard<std::mutex> guard(log.m_lock);
    log.ReadSwitches();
  }

  const std::string& File() const { return m_file; }
  std::string RawFile() const {
    std::ifstream in(m_file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The lines of the file (after its byte-order mark) as UTF-8, each without its CR LF; a last
  // piece without CR LF is kept as it is.
  std::vector<std::string> Lines() const {
    const std::string raw = RawFile();
    if (raw.size() < 2) {
      return {};
    }
    const std::string text = platform::Utf16LeBytesToUtf8(raw.data() + 2, raw.size() - 2, false);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      lines.push_back(text.substr(pos, end - pos));
    }
    if (pos < text.size()) {
      lines.push_back(text.substr(pos));
    }
    return lines;
  }
  // The lines without their headers (a line without one stays as it is).
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const std::string& line : Lines()) {
      texts.push_back(AfterHeader(line).value_or(line));
    }
    return texts;
  }

 private:
  std::string m_file;
};

}  // namespace qvtest
