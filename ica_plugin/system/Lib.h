// CLib: a library bound at run time. Load takes a library the process has already loaded without
// loading it again (and then never unloads it), else loads it by its absolute path; a derived
// class binds its entry points. Errors: 2 no path, 126 the library does not load, 127 an entry
// point is missing.
#pragma once

#include "ica_plugin/system/Types.h"
#include "platform/system/Library.h"

namespace Quorvane::System {

constexpr UINT kErrorModuleNotFound = 126;
constexpr UINT kErrorProcedureNotFound = 127;

class CLib : public Types::CErrorHandler {
 public:
  // `path` is kept as given (a missing one as empty).
  CLib(const char* path, bool ownsModule) : m_ownsModule(ownsModule) { m_path.Assign(path); }
  ~CLib() override;

  virtual bool Load();
  virtual bool Unload() { return UnloadLibrary(true); }
  bool OwnsModule() const { return m_ownsModule; }

 protected:
  virtual bool LoadFunctionAddresses() = 0;
  virtual void ResetFunctionAddresses() = 0;
  // Releases an owned, loaded module; false (nothing done) for one that is not owned or loaded.
  virtual bool UnloadLibrary(bool reset);

  // Binds one entry point; a missing one is logged (as an error when required, else as a
  // warning) under `source`, and a missing required one sets error 127.
  template <typename F>
  bool Bind(F& function, const char* name, bool required, const char* source) {
    function = m_library.Function<F>(name);
    return function != nullptr || BindFailed(name, required, source);
  }

 private:
  bool BindFailed(const char* name, bool required, const char* source);

  Types::CBuffer<char> m_path;
  platform::Library m_library;
  bool m_ownsModule;
};

}  // namespace Quorvane::System
