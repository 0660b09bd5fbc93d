// CDebugLog: the one logger of the process behind LogMessage and LogHexDump. Code logs through
// foundation/log/DebugLog.h; this header is for the logger itself.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "platform/loop/NamedMutex.h"
#include "platform/text/WinTypes.h"

namespace qvtest {
class LogCapture;
}

class CDebugLog {
 public:
  // The logger, built on first use; it lives until the process ends.
  static CDebugLog& Instance();

  DWORD GetMask() const { return m_mask.load(std::memory_order_relaxed); }
  void LogMessageV(UINT level, const char* module, const char* format, va_list args);

  // Longest text of one line, in UTF-16 characters.
  static constexpr std::size_t kMaxTextChars = 25599;
  // How long a line waits for the other processes' lines before it is dropped.
  static constexpr DWORD kMutexTimeoutMs = 3000;

 private:
  // Tests switch logging on and off several times in one process; the programs read the switches
  // once, when the logger is built.
  friend class qvtest::LogCapture;

  CDebugLog();
  void ReadSwitches();
  void WriteLine(const char* module, UINT level, const std::u16string& text);
  // Says once on stderr why the log file is not written.
  void ReportRefusedFile(const char* why);

  std::atomic<DWORD> m_mask{0};
  std::string m_path;
  bool m_bRefusalReported = false;
  std::mutex m_lock;
  platform::NamedMutex m_mutex{"QVCLNTLOG"};
};
