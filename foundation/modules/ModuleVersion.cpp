/*
 * Turns module handles into paths and gives installed modules the build's version, parsed from
 * QV_VERSION_STRING rather than read from the module file. IsInstalledModule decides which modules
 * count: the program module itself, or any module whose directory is the same directory as one the
 * module finder searches.
 */
#include "foundation/modules/ModuleVersion.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/modules/ModuleFinder.h"
#include "platform/system/Library.h"

using Quorvane::System::Types::CBuffer;

namespace {

// The build's version applies to the modules of this installation: the program and the libraries
// in the directories the module locator searches.
bool IsInstalledModule(HMODULE module, const std::string& path) {
  if (module == GetProgramModule()) {
    return true;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  for (const std::string& searched : CModuleFinder::SearchDirectories()) {
    std::error_code ec;
    // equivalent compares the actual directories, so a differently spelled or linked path to a
    // searched directory still matches; the error code keeps a missing directory from throwing.
    if (std::filesystem::equivalent(dir, searched, ec)) {
      return true;
    }
  }
  return false;
}

}  // namespace

HMODULE GetProgramModule() { return platform::OwnModule(); }

bool GetModuleFilePath(HMODULE module, CBuffer<char>& path) {
  path.Free();
  const std::string name = platform::ModulePath(module);
  if (name.empty() || !path.Allocate(static_cast<UINT>(name.size() + 1))) {
    return false;
  }
  std::memcpy(path.GetData(), name.data(), name.size());
  return true;
}

bool ParseVersionString(const std::string& text, unsigned parts[4]) {
  unsigned v[4] = {0, 0, 0, 0};
  int consumed = 0;
  int fields = std::sscanf(text.c_str(), "%u.%u.%u.%u%n", &v[0], &v[1], &v[2], &v[3], &consumed);
  if (fields < 1) {
    return false;
  }
  // %n is stored only when all four fields were read, so trailing text is rejected only then;
  // "1.2x" gives 1, 2, 0, 0 and is accepted.
  if (fields == 4 && static_cast<size_t>(consumed) != text.size()) {
    return false;
  }
  std::memcpy(parts, v, sizeof(v));
  return true;
}

std::uint64_t GetModuleProductVersion(HMODULE module) {
  CBuffer<char> path;
  unsigned v[4];
  if (!GetModuleFilePath(module, path) || !IsInstalledModule(module, path.GetData()) ||
      !ParseVersionString(QV_VERSION_STRING, v)) {
    return 0;
  }
  return (static_cast<std::uint64_t>(v[0] & 0xFFFF) << 32) |
         (static_cast<std::uint64_t>(v[1] & 0xFFFF) << 16) | (v[2] & 0xFFFF);
}

std::string GetModuleVersionString(HMODULE module, int* packed) {
  if (packed != nullptr) {
    *packed = 0;
  }
  CBuffer<char> path;
  unsigned v[4];
  if (!GetModuleFilePath(module, path) || !IsInstalledModule(module, path.GetData()) ||
      !ParseVersionString(QV_VERSION_STRING, v)) {
    return {};
  }
  if (packed != nullptr) {
    *packed = static_cast<int>(((v[0] & 0xFF) << 24) | ((v[1] & 0xFF) << 16) | (v[2] & 0xFFFF));
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  return text;
}
