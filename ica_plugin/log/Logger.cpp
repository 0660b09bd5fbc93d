/*
 * Composes each log line in memory between Begin and End, hands it to one output stream, and keeps
 * the process-wide logger and its file. Begin takes a recursive lock, records the level and, when
 * enabled, starts a fresh line with the prefixes and an error or warning tag. The operators and
 * Format append to the line. End adds postfixes, writes the line and releases the lock. Each Begin
 * must be paired with End, because the lock is held in between even when the level is disabled.
 */
#include "ica_plugin/log/Logger.h"

#include <cstdarg>
#include <cstdio>

namespace Quorvane::Logging {

CDefaultLogger::CDefaultLogger(System::IO::COutputStream<char>* output, unsigned mask)
    : m_output(output), m_mask(mask) {}

void CDefaultLogger::AddPrefix(const CLogable& prefix) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_prefixes.push_back(prefix.Clone());
}

void CDefaultLogger::AddPostfix(const CLogable& postfix) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_postfixes.push_back(postfix.Clone());
}

void CDefaultLogger::Begin(unsigned level) {
  m_lock.lock();
  m_level = level;
  if (!Enabled()) return;
  m_line.Clear();
  for (auto& prefix : m_prefixes) prefix->Apply(m_line);
  // The tags match only these exact level values, so a level with several bits set gets no tag.
  if (level == kLevelError) m_line.Write("[ERROR] ", 8);
  if (level == kLevelWarning) m_line.Write("[WARNING] ", 10);
}

void CDefaultLogger::End(bool noPostfix) {
  if (Enabled()) {
    if (!noPostfix)
      for (auto& postfix : m_postfixes) postfix->Apply(m_line);
    const System::Types::CBuffer<char>& text = m_line.Text();
    if (m_output != nullptr && text.GetLength() > 0) m_output->Write(text.c_str(), text.GetLength());
  }
  m_lock.unlock();
}

CLogger& CDefaultLogger::Format(const char* format, ...) {
  if (!Enabled()) return *this;
  // Each formatted piece is cut to 63 characters. vsnprintf reports the untruncated length, so a
  // result of 70 still writes only 63, the buffer minus its NUL.
  char text[64];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) m_line.Write(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
  return *this;
}

CLogger& CDefaultLogger::operator<<(unsigned long long value) { return Format("%llu", value); }
CLogger& CDefaultLogger::operator<<(Hex value) { return Format("%llX", static_cast<unsigned long long>(value.value)); }
CLogger& CDefaultLogger::operator<<(double value) { return Format("%f", value); }
CLogger& CDefaultLogger::operator<<(float value) { return Format("%f", static_cast<double>(value)); }
CLogger& CDefaultLogger::operator<<(unsigned int value) { return Format("%u", value); }
CLogger& CDefaultLogger::operator<<(long value) { return Format("%li", value); }
CLogger& CDefaultLogger::operator<<(unsigned long value) { return Format("%lu", value); }
CLogger& CDefaultLogger::operator<<(int value) { return Format("%i", value); }
CLogger& CDefaultLogger::operator<<(unsigned short value) { return Format("%u", static_cast<unsigned>(value)); }
CLogger& CDefaultLogger::operator<<(short value) { return Format("%i", static_cast<int>(value)); }
// Goes through the text operator, so True and False obey the same Enabled check.
CLogger& CDefaultLogger::operator<<(bool value) { return *this << (value ? "True" : "False"); }
CLogger& CDefaultLogger::operator<<(unsigned char value) { return Format("%u", static_cast<unsigned>(value)); }

CLogger& CDefaultLogger::operator<<(const char* text) {
  if (Enabled() && text != nullptr) m_line.Write(text, std::char_traits<char>::length(text));
  return *this;
}

CLogger& CDefaultLogger::operator<<(const std::string& text) {
  if (Enabled()) m_line.Write(text.data(), text.size());
  return *this;
}

CLogger& CDefaultLogger::operator<<(CLogable& piece) {
  if (Enabled()) piece.Apply(m_line);
  return *this;
}

void CDefaultLogger::Location(const char* source, unsigned line) {
  if (!Enabled()) return;
  *this << source;
  Format(" (%u) ", line);
}

namespace {

struct GlobalLogger {
  std::unique_ptr<CLogStreamFile> file;
  std::unique_ptr<CLogger> logger;
};

GlobalLogger& Global() {
  // Never deleted, so the logger and file still exist during static destruction, including the
  // driver's destructor, whose Cleanup calls SetLogger.
  static GlobalLogger* global = new GlobalLogger();  // lives until the process ends
  return *global;
}

}  // namespace

CLogger* GetLogger() { return Global().logger.get(); }

// Both arguments may be null, which turns logging off.
void SetLogger(std::unique_ptr<CLogger> logger, std::unique_ptr<CLogStreamFile> file) {
  GlobalLogger& global = Global();
  // The old logger goes before the file it writes to.
  global.logger = std::move(logger);
  global.file = std::move(file);
}

}  // namespace Quorvane::Logging
