#include "ica_plugin/log/LogStreams.h"

#include "platform/text/TextConv.h"

namespace Quorvane::Logging {

bool CLogStreamMem::Write(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return false;
  m_text.append(text, length);
  return true;
}

CLogStreamFile::~CLogStreamFile() {
  if (m_file != nullptr) std::fclose(m_file);
  if (m_locked) m_mutex->Unlock();
}

bool CLogStreamFile::Open(const std::string& path, const std::string& mutexName, bool keepOpen) {
  if (path.empty()) return false;
  m_path = path;
  m_keepOpen = keepOpen;
  m_mutex = std::make_unique<platform::NamedMutex>(mutexName.empty() ? "LogFileSync" : mutexName);
  if (!keepOpen) return true;
  if (!Lock()) return false;
  // The file stays open; the mutex is held only around each line.
  m_mutex->Unlock();
  m_locked = false;
  return true;
}

bool CLogStreamFile::Lock() {
  if (!m_mutex || !m_mutex->Lock(INFINITE)) return false;
  m_locked = true;
  if (m_keepOpen && m_file != nullptr) return true;
  m_file = std::fopen(m_path.c_str(), "ab");
  if (m_file == nullptr) {
    // Other processes that log into the same file must not wait for a line that is lost anyway.
    m_mutex->Unlock();
    m_locked = false;
    return false;
  }
  std::fseek(m_file, 0, SEEK_END);
  if (std::ftell(m_file) == 0) std::fwrite("\xFF\xFE", 1, 2, m_file);
  return true;
}

void CLogStreamFile::Unlock() {
  if (!m_keepOpen && m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  } else if (m_file != nullptr) {
    std::fflush(m_file);
  }
  if (m_locked) {
    m_mutex->Unlock();
    m_locked = false;
  }
}

bool CLogStreamFile::Write(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return false;
  if (!Lock()) return false;
  const std::string bytes = platform::Utf8ToUtf16LeBytes(std::string_view(text, length), false);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), m_file) == bytes.size();
  Unlock();
  return written;
}

}  // namespace Quorvane::Logging
