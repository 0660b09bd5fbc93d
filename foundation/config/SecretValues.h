// Settings that only the owner of a settings store may read (the connection-service key): kept in
// a file of mode 0600 beside the store's database instead of in the store itself.
#pragma once

#include <map>
#include <string>

#include "platform/text/WinTypes.h"

// The connection-service key: kept only in the secrets file.
constexpr const char* kConnAuthKeyName = "ConnAuthKey";

class CSecretValues {
 public:
  explicit CSecretValues(std::string path) : m_path(std::move(path)) {}

  // The file that belongs to the store of `root` (1 machine, 2 user).
  static std::string PathForStore(int root);
  // True for the values kept here rather than in the store: "ConnAuthKey" of the client's key
  // (names compared as the store compares them, without regard to case).
  static bool IsSecret(const std::string& keyPath, const std::string& valueName);

  // False when the value or the file is absent or cannot be read.
  bool Read(const std::string& name, DWORD* value) const;
  // Replaces the file as a whole (created with mode 0600); false on any failure.
  bool Write(const std::string& name, DWORD value);
  bool Remove(const std::string& name);

  const std::string& GetPath() const { return m_path; }

 private:
  bool Load(std::map<std::string, std::string>& values) const;
  bool Store(const std::map<std::string, std::string>& values) const;

  std::string m_path;
};
