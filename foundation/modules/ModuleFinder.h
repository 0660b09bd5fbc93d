// Finds the companion libraries of the client: in the directory of a given module (normally the
// program's own) and in the installation's library directory. The result is always an absolute
// path; a library that is not found gives an empty path and is never loaded by its bare name.
#pragma once

#include <string>
#include <vector>

#include "foundation/modules/ModuleVersion.h"
#include "platform/text/WinTypes.h"

class CModuleFinder {
 public:
  // out := the absolute path of the named library, or empty when it is in none of the places.
  static void Find(const std::string& name, std::string& out, HMODULE module);
  static bool FindInModuleDirectory(const std::string& name, std::string& out, HMODULE module);
  static bool FindInLibraryDirectory(const std::string& name, std::string& out);
  // A regular file (a directory of that name does not count).
  static bool FileExists(const std::string& path);

  // The program's directory and the installation's library directory, in search order.
  static std::vector<std::string> SearchDirectories();
  // The installation's library directory.
  static std::string LibraryDirectory();

  // ERROR_INVALID_PARAMETER after a call with a null module, else 0 (per thread).
  static DWORD GetLastError();
};
