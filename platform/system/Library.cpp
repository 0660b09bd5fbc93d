/*
 * Keeps a dlopen handle that Close releases and that a move leaves null in the source, and tells
 * which object is the program, which holds this code, and what is loaded. ProgramModule and
 * OwnModule open their handles once into function statics that are never closed.
 */
#include "platform/system/Library.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <utility>

#include "platform/system/Process.h"

namespace platform {

Library::Library(Library&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_error = std::move(other.m_error);
  }
  return *this;
}

bool Library::Open(const std::string& path) {
  Close();
  m_error.clear();
  // Relative names, which dlopen would look up along its search path, are refused before loading.
  if (path.empty() || path[0] != '/') {
    m_error = "not an absolute path: '" + path + "'";
    return false;
  }
  // RTLD_NOW resolves every symbol now, so a missing one fails here rather than at a later call;
  // RTLD_LOCAL keeps its symbols out of global lookups such as FindLoadedSymbol.
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    const char* why = dlerror();
    m_error = why != nullptr ? why : "cannot load '" + path + "'";
    return false;
  }
  return true;
}

bool Library::OpenIfLoaded(const std::string& path) {
  Close();
  m_error.clear();
  if (path.empty() || path[0] != '/') {
    m_error = "not an absolute path: '" + path + "'";
    return false;
  }
  // RTLD_NOLOAD returns a handle only for an object already loaded and loads nothing; the handle
  // still counts as a reference that Close drops.
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (m_handle == nullptr) {
    m_error = "not loaded: '" + path + "'";
    return false;
  }
  return true;
}

void Library::Close() {
  if (m_handle != nullptr) dlclose(std::exchange(m_handle, nullptr));
}

void* Library::Symbol(const char* name) const {
  return m_handle != nullptr && name != nullptr ? dlsym(m_handle, name) : nullptr;
}

void* ProgramModule() {
  static void* const program = dlopen(nullptr, RTLD_LAZY);
  return program;
}

void* OwnModule() {
  static void* const own = [] {
    Dl_info info{};
    link_map* map = nullptr;
    // Asks for the link-map entry of the object that contains this very function.
    if (dladdr1(reinterpret_cast<void*>(&OwnModule), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
      return ProgramModule();  // the main program's own entry has no name
    }
    // Already loaded: this only takes a handle on it, which is kept for the process's lifetime.
    void* handle = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
    return handle != nullptr ? handle : ProgramModule();
  }();
  return own;
}

std::string OwnModuleFilePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnModuleFilePath), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return GetProgramPath();
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(info.dli_fname, ec);
  // When the name cannot be resolved the raw name is returned, unlike ModulePath, which returns
  // empty.
  return ec ? std::string(info.dli_fname) : path.string();
}

std::string ModulePath(void* module) {
  if (module == nullptr) return {};
  if (module == ProgramModule()) return GetProgramPath();
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      map->l_name[0] == '\0') {
    return GetProgramPath();  // the main program's own entry has no name
  }
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(map->l_name, ec);
  return ec ? std::string() : path.string();
}

std::vector<std::string> LoadedModulePaths() {
  std::vector<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        // Returning 0 lets dl_iterate_phdr go on to the next object; names are kept as the loader
        // holds them, not made canonical.
        return 0;
      },
      &paths);
  return paths;
}

void* FindLoadedSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

}  // namespace platform
