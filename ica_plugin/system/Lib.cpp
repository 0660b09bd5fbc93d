/*
 * Loads a library at run time by its path and lets the derived class bind its entry points. The
 * library is unloaded only when this object owns the module.
 */
#include "ica_plugin/system/Lib.h"

#include "ica_plugin/log/Logger.h"

namespace Quorvane::System {
namespace {
constexpr const char* kLogSource = "Lib";
}

CLib::~CLib() {
  // A not owned module is released here without being unloaded.
  UnloadLibrary(false);
  // Also closes the handle of a module that was already loaded, which UnloadLibrary leaves open.
  m_library.Close();
}

bool CLib::Load() {
  if (m_path.GetLength() == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Any earlier load is dropped first, so Load can be called again.
  Unload();
  m_library.Close();
  // A module already in the process is used without loading it again. It is marked as not owned,
  // so it is never unloaded here.
  if (m_library.OpenIfLoaded(m_path.c_str())) {
    m_ownsModule = false;
  } else {
    ICA_LOG(kLevelTrace) << "Loading library " << m_path.c_str();
    if (!m_library.Open(m_path.c_str())) {
      SetLastError(kErrorModuleNotFound);
      ICA_LOG(kLevelError) << "LoadLibrary failed with error " << kErrorModuleNotFound << " (" << m_library.ErrorText()
                           << ")";
      return false;
    }
  }
  if (!LoadFunctionAddresses()) {
    ICA_LOG(kLevelError) << "LoadFunctionAddresses failed";
    // The error is saved because Unload and Close may change it, then restored so the caller sees
    // the binding failure.
    const UINT error = GetLastError();
    Unload();
    m_library.Close();
    SetLastError(error);
    return false;
  }
  ICA_LOG(kLevelTrace) << "Library '" << m_path.c_str() << "' successfully loaded";
  return true;
}

bool CLib::UnloadLibrary(bool reset) {
  if (!m_ownsModule || !m_library.IsOpen()) return false;
  // Entry points are cleared before the module closes, so none is left pointing into an unloaded
  // library.
  if (reset) ResetFunctionAddresses();
  ICA_LOG(kLevelTrace) << "Unloading library '" << m_path.c_str() << "' ..";
  m_library.Close();
  ICA_LOG(kLevelTrace) << "Library '" << m_path.c_str() << "' released";
  return true;
}

bool CLib::BindFailed(const char* name, bool required, const char* source) {
  if (required) {
    SetLastError(kErrorProcedureNotFound);
    Logging::CLogLine(Logging::kLevelError, source, __LINE__) << "Function entry point '" << name << "' not found";
    return false;
  }
  Logging::CLogLine(Logging::kLevelWarning, source, __LINE__) << "Function entry point '" << name << "' not found";
  // A missing optional entry point still returns true, so binding goes on with that function left
  // null.
  return true;
}

}  // namespace Quorvane::System
