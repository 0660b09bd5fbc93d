/*
 * Looks for companion libraries by plain file name: first beside a given module, then in the
 * installation's library directory, logging each miss. FindInDirectory joins the path and checks
 * for a regular file for both places. Find chains the two lookups and clears the output only when
 * both miss. The per-thread last-error value is reset by each FindInModuleDirectory call and set
 * only for a null module.
 */
#include "foundation/modules/ModuleFinder.h"

#include <filesystem>

#include "foundation/log/DebugLog.h"

#ifndef QV_LIBRARY_DIR
// A build can replace this default by defining QV_LIBRARY_DIR.
#define QV_LIBRARY_DIR "/usr/lib/quorvane"
#endif

namespace {

constexpr const char* kLogModule = "PrinterList";
thread_local DWORD t_lastError = 0;

// Only a plain file name may be searched for: no directories, no way out of the searched place.
bool IsPlainFileName(const std::string& name) {
  // Rejects names such as "a/b" or ".." that would lead out of the directory, and names with an
  // embedded NUL, which the path would cut short.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool FindInDirectory(const std::string& dir, const std::string& name, std::string& out) {
  if (dir.empty() || !IsPlainFileName(name)) {
    return false;
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  if (!CModuleFinder::FileExists(path)) {
    return false;
  }
  LogMessage(LOG_INFO, kLogModule, "Found %s", path.c_str());
  out = path;
  return true;
}

}  // namespace

DWORD CModuleFinder::GetLastError() { return t_lastError; }

std::string CModuleFinder::LibraryDirectory() { return QV_LIBRARY_DIR; }

std::vector<std::string> CModuleFinder::SearchDirectories() {
  std::vector<std::string> dirs;
  Quorvane::System::Types::CBuffer<char> program;
  // When the program's path is unknown, only the library directory is returned.
  if (GetModuleFilePath(GetProgramModule(), program)) {
    dirs.push_back(std::filesystem::path(program.GetData()).parent_path().string());
  }
  dirs.push_back(LibraryDirectory());
  return dirs;
}

bool CModuleFinder::FileExists(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool CModuleFinder::FindInModuleDirectory(const std::string& name, std::string& out,
                                          HMODULE module) {
  // Cleared first, so that a value left by an earlier call on this thread does not outlive a
  // successful lookup.
  t_lastError = 0;
  if (module == nullptr) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  Quorvane::System::Types::CBuffer<char> modulePath;
  if (!GetModuleFilePath(module, modulePath)) {
    LogMessage(LOG_ERROR, kLogModule, "GetModuleFileName failed with error %u",
               static_cast<unsigned>(ERROR_INVALID_HANDLE));
    return false;
  }
  if (FindInDirectory(std::filesystem::path(modulePath.GetData()).parent_path().string(), name, out)) {
    return true;
  }
  LogMessage(LOG_INFO, kLogModule, "Didn't find '%s' in local path", name.c_str());
  return false;
}

bool CModuleFinder::FindInLibraryDirectory(const std::string& name, std::string& out) {
  if (FindInDirectory(LibraryDirectory(), name, out)) {
    return true;
  }
  LogMessage(LOG_INFO, kLogModule, "Didn't find '%s' in library directory", name.c_str());
  return false;
}

void CModuleFinder::Find(const std::string& name, std::string& out, HMODULE module) {
  // An empty name returns at once and leaves `out` as the caller passed it.
  if (name.empty()) {
    return;
  }
  LogMessage(LOG_INFO, kLogModule, "Searching for module %s", name.c_str());
  if (FindInModuleDirectory(name, out, module) || FindInLibraryDirectory(name, out)) {
    return;
  }
  // Optional modules are often absent: the log says so, the terminal is spared.
  LogToFileOnly(LOG_WARNING, kLogModule, "Module " + name + " not found");
  out.clear();
}
