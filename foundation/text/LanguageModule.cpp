/*
 * Finds and loads the language module for the running program. A "Lang" code is looked up in four
 * keys, the user's store before the machine's and the program's own subkey before the shared key.
 * The module file is then looked for next to the program: its name plus the code, then its name
 * plus "loc". A file is taken only when its version matches the program's product version.
 * SelectLanguageModule installs the table found, or none.
 */
#include "foundation/text/LanguageModule.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "foundation/store/QvRegKey.h"
#include "foundation/store/QvRegValue.h"

namespace {

constexpr const char* kRegistryPrefix = "SOFTWARE\\Quorvane";
// Four UTF-16 characters plus the NUL, 2 bytes each.
constexpr UINT kLangBytes = 10;

bool IsLanguageCode(const std::string& code) {
  // Only 1 to 4 letters pass, so the code cannot bring separators or dots into the file name.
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
  CQvRegKey key(root, path.c_str());
  if (!key.Open(false, KEY_READ)) {
    return false;
  }
  CQvRegValue lang(key.GetHandle(), "Lang");
  if (!lang.Query() || lang.GetType() != REG_SZ || lang.GetSize() > kLangBytes) {
    return false;
  }
  code = lang.GetString().value_or(std::string());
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
  // Reset first, so every false result leaves `out` empty.
  out->reset();
  const std::uint64_t version = GetModuleProductVersion(main);
  Quorvane::System::Types::CBuffer<char> path;
  // A product version of 0 counts as none.
  if (!GetModuleFilePath(main, path) || version == 0) {
    return false;
  }
  const std::filesystem::path programPath(path.GetData());
  std::string dir = programPath.parent_path().string();
  std::string base = programPath.stem().string();

  // Without a subkey the program file's stem names the key.
  std::string part = (subkey != nullptr && subkey[0] != '\0') ? subkey : base;
  const std::string withPart = std::string(kRegistryPrefix) + "\\" + part;
  const std::pair<HKEY, std::string> keys[] = {
      {HKEY_CURRENT_USER, withPart},
      {HKEY_LOCAL_MACHINE, withPart},
      {HKEY_CURRENT_USER, kRegistryPrefix},
      {HKEY_LOCAL_MACHINE, kRegistryPrefix},
  };
  std::string code;
  // The first key with a valid code wins. If the user's Client key has no Lang and the machine's
  // has "de", the code is "de".
  for (const auto& [root, keyPath] : keys) {
    if (ReadLanguageCode(root, keyPath, code)) {
      break;
    }
    // A code read but rejected must not survive into the next key or the file name.
    code.clear();
  }

  std::vector<std::string> candidates;
  if (!code.empty()) {
    // For client.exe with the code "de" this is "<dir>/clientde.lng", tried before
    // "clientloc.lng".
    candidates.push_back(dir + "/" + base + code + ".lng");
  }
  candidates.push_back(dir + "/" + base + "loc.lng");
  for (const std::string& candidate : candidates) {
    auto table = std::make_unique<CStringTable>();
    // A file that loads but carries another build's version is skipped, and the next candidate is
    // tried.
    if (table->LoadFile(candidate) && SameBuild(table->GetVersion(), version)) {
      *out = std::move(table);
      return true;
    }
  }
  return false;
}

void SelectLanguageModule() {
  std::unique_ptr<CStringTable> table;
  // "Client" fixes the subkey whatever the program file is called.
  if (!LoadLanguageModule(GetProgramModule(), &table, "Client")) {
    LogMessage(LOG_INFO, "QvnclntApp", "No language module for this version; the program's own texts are used");
    // With no table, the program's own texts are used.
    SetLanguageStrings(nullptr);
    return;
  }
  LogMessage(LOG_INFO, "QvnclntApp", "Language module %s selected", table->GetPath().c_str());
  SetLanguageStrings(std::move(table));
}
