// Shared libraries loaded at run time, and the modules of the running process. A library is only
// ever loaded by its absolute path: never by a bare name that the loader would search for.
#pragma once

#include <string>
#include <vector>

namespace platform {

class Library {
 public:
  Library() = default;
  ~Library() { Close(); }
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at `path` with every symbol resolved now and kept to itself. False when the
  // path is not absolute or the library cannot be loaded; ErrorText() tells why.
  bool Open(const std::string& path);
  // Takes a handle on the library at `path` only when the process has loaded it already; Close
  // then releases that handle and leaves the library loaded. False when it is not loaded.
  bool OpenIfLoaded(const std::string& path);
  // Unloads the library; its functions must no longer be called.
  void Close();
  bool IsOpen() const { return m_handle != nullptr; }
  // The module handle of the loaded library (ModulePath), null when none is loaded.
  void* Handle() const { return m_handle; }

  // The address of an exported symbol; null when the library does not export it.
  void* Symbol(const char* name) const;
  template <typename F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  // What went wrong on the last failed Open.
  const std::string& ErrorText() const { return m_error; }

 private:
  void* m_handle = nullptr;
  std::string m_error;
};

// The running program's own module (never to be closed).
void* ProgramModule();
// The module this code is linked into: the program itself, or the shared library that holds its
// own copy of this layer (a library loaded by a host). Never to be closed.
void* OwnModule();
// The path of the module this code is linked into, found without taking a handle on it, so that
// a library loaded by a host can still be unloaded.
std::string OwnModuleFilePath();
// The canonical absolute path of a loaded module; empty for null or when it is unknown.
std::string ModulePath(void* module);
// The paths of every shared object loaded in the process (the program itself not included), in
// load order.
std::vector<std::string> LoadedModulePaths();
// A symbol of the running program or of a library loaded with global symbols; null when none
// exports it.
void* FindLoadedSymbol(const char* name);

}  // namespace platform
