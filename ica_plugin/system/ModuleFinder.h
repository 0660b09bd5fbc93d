// CModuleFinder: where a library or program the plug-in uses lies: beside the plug-in, else in the
// installation's directory for it. Never a bare name for the loader to search.
#pragma once

#include <string>

#include "ica_plugin/system/Types.h"

namespace Quorvane::System {

class CModuleFinder {
 public:
  enum class Kind { Library, Program };
  CModuleFinder(std::string name, Kind kind) : m_name(std::move(name)), m_kind(kind) {}

  // The first existing file among `pluginDirectory`/name and the installed one into `path`; false
  // when neither exists (path unchanged) or there is no memory to hold it (last error 8).
  bool Find(Types::CBuffer<char>& path, const std::string& pluginDirectory);
  // True for an existing regular file only.
  static bool FileExists(const std::string& path);
  // The directory the installation keeps libraries or programs in.
  static std::string InstalledDirectory(Kind kind);
  UINT GetLastError() const { return m_lastError; }

 private:
  bool Found(Types::CBuffer<char>& path, const std::string& found);

  UINT m_lastError = 0;
  std::string m_name;
  Kind m_kind;
};

// The directory of the module this code is linked into (the plug-in).
std::string OwnModuleDirectory();

}  // namespace Quorvane::System
