/*
 * Keeps named DWORD values in a small text file of "name=value" lines. Every call loads the whole
 * file into a map. Write and Remove change the map and store it back by writing a new file beside
 * the old one and renaming it over it. IsSecret decides which store values belong here, and
 * PathForStore names the file for a store.
 */
#include "foundation/config/SecretValues.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/config/FullConfiguration.h"
#include "platform/store/Registry.h"
#include "platform/system/File.h"

namespace {

// A larger file, or one that is not a regular file, loads as no values while Load still returns
// true, so a later Write leaves only the new value.
constexpr size_t kMaxFileSize = 64 * 1024;

bool EqualNoCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool CSecretValues::IsSecret(const std::string& keyPath, const std::string& valueName) {
  return EqualNoCase(keyPath, CLIENT_KEY_PATH) && EqualNoCase(valueName, kConnAuthKeyName);
}

// Any root other than 1 gets the user database's file.
std::string CSecretValues::PathForStore(int root) {
  return (root == 1 ? platform::RegistryMachineDatabasePath() : platform::RegistryUserDatabasePath()) +
         ".secrets";
}

bool CSecretValues::Load(std::map<std::string, std::string>& values) const {
  values.clear();
  platform::File file = platform::File::Open(m_path, platform::File::Mode::Read);
  if (!file) {
    return false;
  }
  std::string data;
  if (file.IsRegularFile() && file.Size() >= 0 && static_cast<size_t>(file.Size()) <= kMaxFileSize) {
    file.ReadAll(data, kMaxFileSize);
  }
  file.Close();
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    std::string line = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? data.size() : end + 1;
    size_t eq = line.find('=');
    // A line without '=' or with an empty name is skipped; when a name repeats, the last line
    // wins, and a trailing '\r' stays in the value.
    if (eq != std::string::npos && eq > 0) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return true;
}

bool CSecretValues::Store(const std::map<std::string, std::string>& values) const {
  std::string data;
  for (const auto& [name, value] : values) {
    data += name + "=" + value + "\n";
  }
  // The new file is written completely before the rename, so the old content stays in place until
  // the new file is whole.
  platform::File file = platform::File::CreateUnique(m_path + ".");  // mode 0600
  if (!file) {
    return false;
  }
  bool ok = file.WriteAll(data) && file.Sync();
  // Close runs even after a failed write, so the handle is released before the file is removed.
  ok = file.Close() && ok;
  if (!ok || !platform::RenameFile(file.Path(), m_path)) {
    platform::RemoveFile(file.Path());
    return false;
  }
  return true;
}

bool CSecretValues::Read(const std::string& name, DWORD* value) const {
  std::map<std::string, std::string> values;
  if (value == nullptr || !Load(values)) {
    return false;
  }
  auto it = values.find(name);
  // Ten digits are enough for any 32-bit value, for example "4294967295"; a longer text is refused
  // before parsing.
  if (it == values.end() || it->second.empty() || it->second.size() > 10) {
    return false;
  }
  char* end = nullptr;
  unsigned long long n = std::strtoull(it->second.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || n > 0xFFFFFFFFull) {
    return false;
  }
  *value = static_cast<DWORD>(n);
  return true;
}

bool CSecretValues::Write(const std::string& name, DWORD value) {
  std::map<std::string, std::string> values;
  // A missing or unreadable file is treated as empty, so the first Write creates the file.
  Load(values);
  values[name] = std::to_string(value);
  return Store(values);
}

bool CSecretValues::Remove(const std::string& name) {
  std::map<std::string, std::string> values;
  // An absent file or an absent name counts as success, and nothing is rewritten.
  if (!Load(values) || values.erase(name) == 0) {
    return true;
  }
  return Store(values);
}
