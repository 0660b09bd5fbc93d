#include "jobs/protocol/SpoolFile.h"

CSpoolFile::~CSpoolFile() { Close(); }

BOOL CSpoolFile::Create(const std::string& directory, DWORD bound) {
  Close();
  m_path.clear();
  m_bound = bound;
  m_written = 0;
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  m_file = dir.empty() ? platform::File::CreateTemp("qvn") : platform::File::CreateUnique(dir + "qvn");
  if (!m_file) {
    return FALSE;
  }
  m_path = m_file.Path();
  return TRUE;
}

BOOL CSpoolFile::Write(const BYTE* data, std::size_t length) {
  if (!m_file.WriteAll(data, length)) {
    return FALSE;
  }
  m_written += static_cast<DWORD>(length);
  return TRUE;
}

void CSpoolFile::Close() { m_file.Close(); }

BOOL CSpoolFile::Delete() {
  if (m_path.empty()) {
    return TRUE;
  }
  const BOOL deleted = platform::RemoveFile(m_path) ? TRUE : FALSE;
  m_path.clear();
  return deleted;
}
