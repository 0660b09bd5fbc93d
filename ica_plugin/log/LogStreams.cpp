/*
 * Implements the in-memory line and the shared log file. The file's Write takes the named mutex
 * and opens the file for appending unless it is kept open. It then converts the UTF-8 text to
 * UTF-16LE bytes, writes them, and closes or flushes the file before releasing the mutex.
 * Processes using the same mutex therefore write whole lines in turn.
 */
#include "ica_plugin/log/LogStreams.h"

#include <new>

#include "platform/text/TextConv.h"

namespace Quorvane::Logging {

bool CLogStreamMem::Write(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return false;
  return m_text.Append(text, static_cast<UINT>(length));
}

void CloseLogFile(std::FILE* file) { std::fclose(file); }

// The file is closed before a mutex that is still held gets released.
CLogStreamFile::~CLogStreamFile() {
  m_file.Release();
  if (m_locked) m_mutex.GetHandle()->Unlock();
}

bool CLogStreamFile::Open(const std::string& path, const std::string& mutexName, bool keepOpen) {
  if (path.empty()) return false;
  m_path = path;
  m_keepOpen = keepOpen;
  // With nothrow new, an allocation failure leaves an invalid handle and Open returns false.
  m_mutex.Reset(new (std::nothrow) platform::NamedMutex(mutexName.empty() ? "LogFileSync" : mutexName));
  if (!m_mutex.IsValid()) return false;
  if (!keepOpen) return true;
  // Lock opens the file here, so with keepOpen a path that cannot be opened fails Open itself.
  if (!Lock()) return false;
  // The file stays open; the mutex is held only around each line.
  m_mutex.GetHandle()->Unlock();
  m_locked = false;
  return true;
}

bool CLogStreamFile::Lock() {
  if (!m_mutex.IsValid() || !m_mutex.GetHandle()->Lock(INFINITE)) return false;
  m_locked = true;
  if (m_keepOpen && m_file.IsValid()) return true;
  m_file.Reset(std::fopen(m_path.c_str(), "ab"));
  if (!m_file.IsValid()) {
    // Other processes that log into the same file must not wait for a line that is lost anyway.
    m_mutex.GetHandle()->Unlock();
    m_locked = false;
    return false;
  }
  std::FILE* file = m_file.GetHandle();
  std::fseek(file, 0, SEEK_END);
  // A file that is still empty when opened gets the two-byte mark before its first line.
  if (std::ftell(file) == 0) std::fwrite("\xFF\xFE", 1, 2, file);
  return true;
}

void CLogStreamFile::Unlock() {
  if (!m_keepOpen) {
    // Without keepOpen the file is closed after every line, which also flushes it.
    m_file.Release();
  } else if (m_file.IsValid()) {
    std::fflush(m_file.GetHandle());
  }
  if (m_locked) {
    m_mutex.GetHandle()->Unlock();
    m_locked = false;
  }
}

bool CLogStreamFile::Write(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return false;
  if (!Lock()) return false;
  // Each call converts and writes only its own text, so one composed line goes out in a single
  // locked write.
  const std::string bytes = platform::Utf8ToUtf16LeBytes(std::string_view(text, length), false);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), m_file.GetHandle()) == bytes.size();
  Unlock();
  return written;
}

}  // namespace Quorvane::Logging
