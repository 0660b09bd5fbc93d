// Test helpers for print tickets: a temporary directory that removes itself, and files written
// byte for byte.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qvtest {

class TicketsTempDir {
 public:
  TicketsTempDir() {
    char pattern[] = "/tmp/qvtickets-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    m_path = dir != nullptr ? dir : "";
  }
  ~TicketsTempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TicketsTempDir(const TicketsTempDir&) = delete;
  TicketsTempDir& operator=(const TicketsTempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace qvtest
