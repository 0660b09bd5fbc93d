// The file calls of the spool file are kept together here.
#include "jobs/protocol/SpoolFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

CSpoolFile::~CSpoolFile() { Close(); }

BOOL CSpoolFile::Create(const std::string& directory, DWORD bound) {
  Close();
  m_path.clear();
  m_bound = bound;
  m_written = 0;
  std::string dir = directory;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = dir + "qvnXXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
      m_path = name;
      m_fd = fd;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CSpoolFile::Write(const BYTE* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write(m_fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return FALSE;
    }
    done += static_cast<std::size_t>(n);
  }
  m_written += static_cast<DWORD>(length);
  return TRUE;
}

void CSpoolFile::Close() {
  if (m_fd >= 0) {
    close(m_fd);
  }
  m_fd = -1;
}

BOOL CSpoolFile::Delete() {
  if (m_path.empty()) {
    return TRUE;
  }
  const BOOL deleted = unlink(m_path.c_str()) == 0 || errno == ENOENT;
  m_path.clear();
  return deleted;
}
