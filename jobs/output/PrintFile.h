// The output file of a PDF or PostScript job: created exclusively under a unique plain name in the
// client's own temporary directory, written block by block, closed, and handed to a file printer.
#pragma once

#include <cstddef>
#include <string>

#include "platform/print/Spooler.h"
#include "platform/system/File.h"
#include "platform/text/WinTypes.h"

class CPrintFile {
 public:
  CPrintFile() = default;
  ~CPrintFile();
  CPrintFile(const CPrintFile&) = delete;
  CPrintFile& operator=(const CPrintFile&) = delete;

  // Creates "<directory>/<name>.<extension>", or "<name>_<n>.<extension>" with the first n = 1,
  // 2, ... whose name is free. Never opens an existing file or link. `name` is made a plain file
  // name first (MakePlainFileName). A file still open from before is closed and deleted. 0 on
  // success, else an ERROR_* code (as the protocol reports errors) and the path is empty.
  DWORD CreatePrintFile(const std::string& name, const std::string& directory,
                        const std::string& extension);
  // 0 written; -1 no file open; -2 the write failed.
  int WritePrintFile(const void* data, std::size_t length);
  // Closes the file when it is open; the path stays.
  void ClosePrintFile();
  // Closes the file and deletes it; the path is emptied.
  void DiscardPrintFile();
  bool IsOpen() const { return m_file.IsOpen(); }
  const std::string& GetPrintFileName() const { return m_strPath; }

  // Directory, "/" unless it ends with one, then the name; an empty directory gives the name.
  static std::string JoinPath(const std::string& directory, const std::string& name);
  // The candidate names, n = 0 first: "<base>.<ext>", then "<base>_<n>.<ext>".
  static std::string MakeUniquePrintFileName(const std::string& base, const std::string& extension,
                                             unsigned long n);
  // A document name as a plain file name: no path separators, no "..", no control characters, no
  // leading dot, at most 200 bytes; an empty name becomes "Quorvane Job".
  static std::string MakePlainFileName(const std::string& document);
  // Whether the print system takes files of this kind for the printer ("pdf" or "ps").
  static bool HasRegisteredApplication(platform::Spooler& spooler, const std::string& printer,
                                       const std::string& extension);
  // The document format of an output file's extension.
  static std::string DocumentFormat(const std::string& extension);

 private:
  platform::File m_file;
  std::string m_strPath;
};
