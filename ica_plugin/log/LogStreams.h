// Where the plug-in's log lines go: a growing text in memory (the line being composed) and a
// file shared by several processes, written in UTF-16LE and opened for each line under a named
// mutex.
#pragma once

#include <cstdio>
#include <string>

#include "ica_plugin/system/Synchronization.h"
#include "ica_plugin/system/Types.h"

namespace Quorvane::System::IO {

template <typename C>
class COutputStream {
 public:
  virtual ~COutputStream() = default;
  // Writes `length` characters of `text` (UTF-8 here); false when nothing was written.
  virtual bool Write(const C* text, std::size_t length) = 0;
};

}  // namespace Quorvane::System::IO

namespace Quorvane::Logging {

// A text that grows with every Write (up to a NUL in what is written).
class CLogStreamMem : public System::IO::COutputStream<char> {
 public:
  bool Write(const char* text, std::size_t length) override;
  const System::Types::CBuffer<char>& Text() const { return m_text; }
  void Clear() { m_text.Clear(); }

 private:
  System::Types::CBuffer<char> m_text;
};

// Closes a file handle of the log.
void CloseLogFile(std::FILE* file);

class CLogStreamFile : public System::IO::COutputStream<char> {
 public:
  ~CLogStreamFile() override;
  // Takes the file's path and the mutex that guards it (empty: "LogFileSync"). With `keepOpen`
  // the file is opened now and stays open; else it is opened and closed around every line.
  bool Open(const std::string& path, const std::string& mutexName, bool keepOpen);
  // Takes the mutex and opens the file at its end, writing the byte-order mark into an empty
  // file. False (and the mutex released) when the file cannot be opened.
  bool Lock();
  void Unlock();
  bool Write(const char* text, std::size_t length) override;

 private:
  std::string m_path;
  System::Synchronization::CMutexHandle m_mutex;
  System::Types::CWinHandle<std::FILE*, &CloseLogFile> m_file;
  bool m_keepOpen = false;
  bool m_locked = false;
};

}  // namespace Quorvane::Logging
