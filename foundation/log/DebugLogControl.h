// CDebugLog: the one logger of the process behind LogMessage and LogHexDump. Code logs through
// foundation/log/DebugLog.h; this header is for the logger itself.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "foundation/memory/Buffer.h"
#include "platform/loop/NamedMutex.h"
#include "platform/system/File.h"
#include "platform/text/WinTypes.h"

namespace qvtest {
class LogCapture;
}

class CDebugLog {
 public:
  // The logger, built on first use; it lives until the process ends.
  static CDebugLog& Instance();

  DWORD GetMask() const { return m_mask.load(std::memory_order_relaxed); }
  void LogMessageV(UINT level, const char* module, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  // The message buffer starts with this many bytes and grows by as many up to kMaxMessageBytes,
  // so the longest text of one line has kMaxTextChars UTF-16 characters (and its NUL).
  static constexpr UINT kMessageStep = 1024;
  static constexpr UINT kMaxMessageBytes = 51200;
  static constexpr std::size_t kMaxTextChars = kMaxMessageBytes / 2 - 1;
  // How long a line waits for the other processes' lines before it is dropped.
  static constexpr DWORD kMutexTimeoutMs = 3000;

 private:
  // Tests switch logging on and off several times in one process; the programs read the switches
  // once, when the logger is built.
  friend class qvtest::LogCapture;

  CDebugLog();
  void ReadSwitches();
  // Puts `text` (cut to what the buffer may hold) into the message buffer, growing it as needed;
  // false when the buffer could not grow: the line is lost.
  bool FillMessage(const std::u16string& text);
  // Takes the mutex the client's processes share and opens the file (creating it with its
  // byte-order mark); false, with the mutex released, when the line cannot be written.
  bool OpenFile();
  // Writes the line with the text of the message buffer between OpenFile and CloseFile.
  void WriteLine(const char* module, UINT level);
  // Closes the file and releases the mutex: between lines others may read, move or delete it.
  void CloseFile();
  // The "DebugFile" path as UTF-8.
  std::string PathText() const;
  // Says once on stderr why the log file is not written.
  void ReportRefusedFile(const char* why);

  std::atomic<DWORD> m_mask{0};
  // The "DebugFile" value as read: a NUL-terminated UTF-16LE path.
  Quorvane::System::Types::CBuffer<unsigned char> m_path;
  // The UTF-16LE text of the current line, NUL-terminated; kept from line to line.
  Quorvane::System::Types::CBuffer<unsigned char> m_message;
  bool m_bRefusalReported = false;
  // Open only while a line is written.
  platform::File m_file;
  std::mutex m_lock;
  platform::NamedMutex m_mutex{"QVCLNTLOG"};
};
