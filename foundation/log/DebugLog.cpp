#include "foundation/log/DebugLog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "foundation/log/DebugLogControl.h"
#include "platform/system/File.h"
#include "platform/system/Process.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/ServiceManager.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"

namespace {

// Reads the log switches from `key` into `mask` and `path` (the "DebugFile" bytes as stored);
// false when they are missing or malformed.
bool ReadSwitchesFrom(HKEY key, DWORD* mask, Quorvane::System::Types::CBuffer<unsigned char>& path) {
  DWORD type = REG_NONE;
  DWORD size = sizeof *mask;
  if (platform::RegQueryValueEx(key, "DebugLevel", &type, reinterpret_cast<BYTE*>(mask), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return false;
  }
  size = 0;
  const LONG rc = platform::RegQueryValueEx(key, "DebugFile", &type, nullptr, &size);
  if ((rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) || type != REG_SZ || size == 0 ||
      !path.Allocate(size)) {
    return false;
  }
  const DWORD allocated = size;
  if (platform::RegQueryValueEx(key, "DebugFile", &type, path.GetData(), &size) != ERROR_SUCCESS ||
      type != REG_SZ || size != allocated) {
    return false;
  }
  // Only a terminated string names the file.
  const BYTE* bytes = path.GetData();
  return size % 2 == 0 && size >= 4 && bytes[size - 1] == 0 && bytes[size - 2] == 0 &&
         (bytes[0] != 0 || bytes[1] != 0);
}

void AppendUtf16Le(std::string& out, std::u16string_view text) {
  for (const char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

__attribute__((format(printf, 1, 0))) std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    return std::string();
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    return std::string(small, n);
  }
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(n);
  return text;
}

// The program's own name, as the administrator typed it or systemd started it.
const std::string& ProgramName() {
  static const std::string name = [] {
    const std::string path = platform::GetProgramPath();
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.empty() ? std::string("qvclient") : base;
  }();
  return name;
}

__attribute__((format(printf, 4, 5))) void LogMessageTo(CDebugLog& log, UINT level, const char* module,
                                                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  log.LogMessageV(level, module, format, args);
  va_end(args);
}

}  // namespace

void WriteConsoleLine(UINT level, const std::string& text) {
  // "name: text" as other daemons write it; under systemd stderr is the journal, which takes the
  // line's priority from a "<N>" before it (error 3, warning 4, notice 5) and keeps the rest.
  std::string line;
  if (platform::StderrIsJournal()) {
    line = level == LOG_ERROR ? "<3>" : level == LOG_WARNING ? "<4>" : "<5>";
  }
  line += ProgramName() + ": ";
  if (level == LOG_WARNING) {
    line += "warning: ";
  }
  // One line per message: line breaks inside the text become one blank.
  bool pendingBreak = false;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      pendingBreak = true;
      continue;
    }
    if (pendingBreak && line.back() != ' ') {
      line.push_back(' ');
    }
    pendingBreak = false;
    line.push_back(c);
  }
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

CDebugLog& CDebugLog::Instance() {
  // Never destroyed: code that runs during exit may still log.
  static CDebugLog* const log = new CDebugLog();
  return *log;
}

CDebugLog::CDebugLog() { ReadSwitches(); }

void CDebugLog::ReadSwitches() {
  m_mask = 0;
  m_path.Free();
  m_bRefusalReported = false;
  // The user key counts only when the machine key cannot be opened at all.
  HKEY key = nullptr;
  if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client", KEY_READ, &key) !=
          ERROR_SUCCESS &&
      platform::RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\AppDataLow\\Software\\Quorvane\\Client",
                             KEY_READ, &key) != ERROR_SUCCESS) {
    return;
  }
  DWORD mask = 0;
  if (ReadSwitchesFrom(key, &mask, m_path) && m_message.Allocate(kMessageStep)) {
    m_mask = mask;
  } else {
    m_path.Free();
  }
  platform::RegCloseKey(key);
}

std::string CDebugLog::PathText() const {
  return platform::Utf16LeBytesToUtf8(m_path.GetData(), m_path.GetSize());
}

bool CDebugLog::FillMessage(const std::u16string& text) {
  const std::size_t needed = (text.size() + 1) * 2;
  UINT size = m_message.GetSize();
  while (size < needed && size + kMessageStep <= kMaxMessageBytes) {
    size += kMessageStep;
  }
  // The whole buffer is zeroed; an array too small for the new size is replaced. When that fails
  // the size is 0, and the next line grows it again from the first step.
  if (!m_message.Allocate(size)) {
    return false;
  }
  std::size_t chars = std::min<std::size_t>(text.size(), size / 2 - 1);
  if (chars < text.size() && chars > 0 && text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF) {
    --chars;  // Half of a pair would not be text.
  }
  BYTE* out = m_message.GetData();
  for (std::size_t i = 0; i < chars; ++i) {
    out[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
  }
  return true;
}

void CDebugLog::LogMessageV(UINT level, const char* module, const char* format, va_list args) {
  if ((level & GetMask()) == 0 || format == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  try {
    if (FillMessage(platform::Utf8ToUtf16(Format(format, args)))) {
      WriteLine(module, level);
    }
  } catch (const std::bad_alloc&) {
    // The line is lost; the next one tries again.
  }
}

void CDebugLog::ReportRefusedFile(const char* why) {
  if (m_bRefusalReported) {
    return;
  }
  m_bRefusalReported = true;
  std::fprintf(stderr, "Debug log file %s not written: %s\n", PathText().c_str(), why);
}

bool CDebugLog::OpenFile() {
  if (!m_mutex.Lock(kMutexTimeoutMs)) {
    return false;
  }
  // The log may live in a directory others can write to: a link planted at its path is never
  // followed, and only a regular file of the process's own user is written to.
  m_file = platform::File::Open(PathText(), platform::File::Mode::Append, 0640);
  if (!m_file) {
    const int error = m_file.Error();
    m_mutex.Unlock();
    ReportRefusedFile(error == ELOOP   ? "it is a symbolic link"
                      : error == EPERM ? "it is not a regular file of this process's user"
                                       : std::strerror(error));
    return false;
  }
  // Every write goes to the end of the file; a new or emptied file begins with the byte-order mark.
  if (m_file.Size() == 0) {
    m_file.WriteAll("\xFF\xFE", 2);
  }
  return true;
}

void CDebugLog::CloseFile() {
  m_file.Close();
  m_mutex.Unlock();
}

void CDebugLog::WriteLine(const char* module, UINT level) {
  if (!OpenFile()) {
    return;
  }
  const platform::LocalTime t = platform::GetLocalTime();
  char header[120];
  std::snprintf(header, sizeof header, "%.2d.%.2d.%.4d %.2d:%.2d:%.2d PID:0x%X THID:0x%X: ", t.day,
                t.month, t.year, t.hour, t.minute, t.second, platform::GetCurrentProcessId(),
                platform::GetCurrentThreadId());
  std::string prefix = header;
  if (module != nullptr) {
    prefix += module;
    prefix += ": ";
  }
  if (level == LOG_ERROR) {
    prefix += "[ERROR] ";
  }
  std::string line;
  AppendUtf16Le(line, platform::Utf8ToUtf16(prefix));
  // The message text ends at its first NUL character (a formatted text holds none of its own).
  const BYTE* text = m_message.GetData();
  std::size_t bytes = 0;
  while (bytes + 1 < m_message.GetSize() && (text[bytes] != 0 || text[bytes + 1] != 0)) {
    bytes += 2;
  }
  line.append(reinterpret_cast<const char*>(text), bytes);
  AppendUtf16Le(line, u"\r\n");
  // One write per line. Write errors are ignored.
  m_file.WriteAll(line);
  CloseFile();
}

void LogMessage(UINT level, const char* module, const char* format, ...) {
  CDebugLog& log = CDebugLog::Instance();
  // Errors and warnings reach the terminal (or the journal) whether the log file is on or not.
  const bool console = (level == LOG_ERROR || level == LOG_WARNING) && format != nullptr;
  if ((level & log.GetMask()) == 0 && !console) {
    return;
  }
  va_list args;
  va_start(args, format);
  if (console) {
    va_list copy;
    va_copy(copy, args);
    WriteConsoleLine(level, Format(format, copy));
    va_end(copy);
  }
  log.LogMessageV(level, module, format, args);
  va_end(args);
}

void LogNotice(const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  WriteConsoleLine(LOG_INFO, text);
  LogToFileOnly(LOG_INFO, module, text);
}

void LogToFileOnly(UINT level, const char* module, const std::string& text) {
  CDebugLog& log = CDebugLog::Instance();
  if ((level & log.GetMask()) == 0) {
    return;
  }
  LogMessageTo(log, level, module, "%s", text.c_str());
}

void LogHexDump(UINT level, const char* module, int length, const BYTE* data) {
  if ((level & GetDebugLogMask()) == 0) {
    return;
  }
  std::string text = std::to_string(length) + " bytes of data:\r\n";
  if (length < 1 || data == nullptr) {
    text += "    no data\r\n";
  } else {
    char hex[8];
    for (int start = 0; start < length; start += 16) {
      const int count = std::min(16, length - start);
      text += "    ";
      for (int i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%.2x ", data[start + i]);
        text += hex;
      }
      text.append(static_cast<std::size_t>(48 - 3 * count), ' ');
      text += "  :   ";
      for (int i = 0; i < count; ++i) {
        const unsigned char c = data[start + i];
        text += std::isprint(c) ? static_cast<char>(c) : '.';
      }
      text += "\r\n";
    }
  }
  LogMessage(level, module, "%s", text.c_str());
}

DWORD GetDebugLogMask() { return CDebugLog::Instance().GetMask(); }
