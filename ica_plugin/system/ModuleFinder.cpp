/*
 * Looks up a module's name first in the plug-in's directory, then in the installation directory
 * for its kind. It stores the full path of the first match that is an existing regular file, and
 * keeps an error code for the caller on failure.
 */
#include "ica_plugin/system/ModuleFinder.h"

#include <filesystem>

#include "ica_plugin/log/Logger.h"
#include "platform/system/Library.h"

namespace Quorvane::System {
namespace {
constexpr const char* kLogSource = "ModuleFinder";
}

bool CModuleFinder::FileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps filesystem errors from throwing; such errors count as the file
  // not existing, as does an empty path.
  if (!path.empty() && std::filesystem::is_regular_file(path, ec)) return true;
  ICA_LOG(kLevelTrace) << "File '" << path << "' does not exist";
  return false;
}

std::string CModuleFinder::InstalledDirectory(Kind kind) {
  // Both directories are fixed when the plug-in is built.
  return kind == Kind::Library ? QV_ICA_LIBRARY_DIR : QV_ICA_PROGRAM_DIR;
}

bool CModuleFinder::Found(Types::CBuffer<char>& path, const std::string& found) {
  ICA_LOG(kLevelTrace) << "Found " << found;
  if (path.Assign(found.c_str())) return true;
  // Recorded as error 8 for GetLastError.
  m_lastError = ERROR_NOT_ENOUGH_MEMORY;
  ICA_LOG(kLevelError) << "Allocation of " << static_cast<unsigned>(found.size() + 1) << " characters failed";
  return false;
}

bool CModuleFinder::Find(Types::CBuffer<char>& path, const std::string& pluginDirectory) {
  // An empty name fails at once without recording an error.
  if (m_name.empty()) return false;
  ICA_LOG(kLevelTrace) << "Searching for module " << m_name;
  if (pluginDirectory.empty()) {
    // An empty plug-in directory is recorded as ERROR_INVALID_PARAMETER, but the installed
    // directory is still tried.
    m_lastError = ERROR_INVALID_PARAMETER;
  } else {
    const std::string local = (std::filesystem::path(pluginDirectory) / m_name).string();
    if (FileExists(local)) return Found(path, local);
    ICA_LOG(kLevelTrace) << "Didn't find " << m_name << " in local path";
  }
  const std::string installed = (std::filesystem::path(InstalledDirectory(m_kind)) / m_name).string();
  if (FileExists(installed)) return Found(path, installed);
  // This replaces any earlier error, so a search that finds nothing always ends with
  // ERROR_FILE_NOT_FOUND.
  m_lastError = ERROR_FILE_NOT_FOUND;
  ICA_LOG(kLevelError) << "Module " << m_name << " found neither in " << pluginDirectory << " nor in "
                       << InstalledDirectory(m_kind);
  return false;
}

std::string OwnModuleDirectory() {
  // parent_path strips the file name from the module's full path.
  return std::filesystem::path(platform::OwnModuleFilePath()).parent_path().string();
}

}  // namespace Quorvane::System
