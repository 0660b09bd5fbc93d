// Another process (or this one) opened for reading what it runs, through its /proc directory.
#pragma once

#include <string>

#include "platform/text/WinTypes.h"

namespace platform {

class ProcessQuery {
 public:
  ProcessQuery() = default;
  ~ProcessQuery();
  ProcessQuery(const ProcessQuery&) = delete;
  ProcessQuery& operator=(const ProcessQuery&) = delete;

  // False with the error number when there is no process `pid` (ENOENT) or it cannot be opened.
  bool Open(DWORD pid, int& error);
  // The file name, without directories, of the program the opened process runs. False with the
  // error number when it cannot be read (EACCES: another user's process).
  bool GetProgramName(std::string& name, int& error) const;

 private:
  int m_fd = -1;
};

}  // namespace platform
