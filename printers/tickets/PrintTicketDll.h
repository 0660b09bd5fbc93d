// CPrintTicketDll: the print-ticket library beside the client and the data it carries. Nothing is
// loaded: the library is located like every companion library, and its database ("XML_DATA"), the
// database's version ("XML_VERSION") and the library's file version are read from the data files
// beside it, named after the library with the suffixes ".XML_DATA", ".XML_VERSION" and ".version".
#pragma once

#include <cstdint>
#include <string>

#include "foundation/modules/ModuleVersion.h"
#include "platform/text/WinTypes.h"

class CPrintTicketDll {
 public:
  // Locates the library in the directory of `ownModule` (the client's own module) or the
  // installation's library directory.
  explicit CPrintTicketDll(HMODULE ownModule = GetProgramModule());

  // TRUE when the library has been located; its path is then GetPath().
  bool Load();
  const std::string& GetPath() const { return m_path; }

  // The library's file version in two halves (major << 16 | minor, build << 16 | revision); 0s and
  // false when the library or its version cannot be had.
  bool GetFileVersion(DWORD& ms, DWORD& ls);
  // The database version; 0xFFFFFFFF and false when it cannot be read.
  bool GetDbVersion(DWORD& version);
  // The database text (UTF-8); empty on any failure, which is logged.
  std::string LoadDbText();

 private:
  // The data file `suffix` beside the library, at most `limit` bytes.
  bool ReadData(const char* suffix, std::size_t limit, std::string& out, int& error) const;

  HMODULE m_module;
  std::string m_path;
};
