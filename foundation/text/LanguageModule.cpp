#include "foundation/text/LanguageModule.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kRegistryPrefix = "SOFTWARE\\Quorvane";

bool IsLanguageCode(const std::string& code) {
  if (code.empty() || code.size() > 4) {
    return false;
  }
  for (char c : code) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// "Lang" of the key as a REG_SZ of at most four characters (ten bytes with the NUL).
bool ReadLanguageCode(HKEY root, const std::string& path, std::string& code) {
  HKEY key = nullptr;
  if (platform::RegOpenKeyEx(root, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  BYTE data[10] = {};
  DWORD size = sizeof(data);
  DWORD type = REG_NONE;
  LONG result = platform::RegQueryValueEx(key, "Lang", &type, data, &size);
  platform::RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) {
    return false;
  }
  code = platform::Utf16LeBytesToUtf8(data, std::min<size_t>(size, sizeof(data)));
  return IsLanguageCode(code);
}

bool SameBuild(const std::string& version, std::uint64_t programVersion) {
  unsigned v[4];
  if (!ParseVersionString(version, v)) {
    return false;
  }
  std::uint64_t packed = (static_cast<std::uint64_t>(v[0] & 0xFFFF) << 32) |
                         (static_cast<std::uint64_t>(v[1] & 0xFFFF) << 16) | (v[2] & 0xFFFF);
  return packed == programVersion;
}

}  // namespace

bool LoadLanguageModule(HMODULE main, std::unique_ptr<CStringTable>* out, const char* subkey) {
  if (main == nullptr || out == nullptr) {
    return false;
  }
  out->reset();
  std::uint64_t version = GetModuleProductVersion(main);
  std::string path = GetModuleFilePath(main);
  if (path.empty() || version == 0) {
    return false;
  }
  std::filesystem::path programPath(path);
  std::string dir = programPath.parent_path().string();
  std::string base = programPath.stem().string();

  std::string part = (subkey != nullptr && subkey[0] != '\0') ? subkey : base;
  const std::string withPart = std::string(kRegistryPrefix) + "\\" + part;
  const std::pair<HKEY, std::string> keys[] = {
      {HKEY_CURRENT_USER, withPart},
      {HKEY_LOCAL_MACHINE, withPart},
      {HKEY_CURRENT_USER, kRegistryPrefix},
      {HKEY_LOCAL_MACHINE, kRegistryPrefix},
  };
  std::string code;
  for (const auto& [root, keyPath] : keys) {
    if (ReadLanguageCode(root, keyPath, code)) {
      break;
    }
    code.clear();
  }

  std::vector<std::string> candidates;
  if (!code.empty()) {
    candidates.push_back(dir + "/" + base + code + ".lng");
  }
  candidates.push_back(dir + "/" + base + "loc.lng");
  for (const std::string& candidate : candidates) {
    auto table = std::make_unique<CStringTable>();
    if (table->LoadFile(candidate) && SameBuild(table->GetVersion(), version)) {
      *out = std::move(table);
      return true;
    }
  }
  return false;
}
