// CRegKey and CRegValue: a key of the settings store and one value read from it. A DWORD is
// taken only as a 4-byte REG_DWORD, a string only as REG_SZ.
#pragma once

#include <string>
#include <vector>

#include "platform/store/Registry.h"

namespace Quorvane::System {

class CRegKey {
 public:
  CRegKey(HKEY root, std::string path) : m_root(root), m_path(std::move(path)) {}
  ~CRegKey() { Close(); }
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;

  // Opens (or with `create` creates) the key; a root of null and an empty path keep the ones given.
  bool Open(bool create, REGSAM access, HKEY root = nullptr, const std::string& path = std::string());
  void Close();
  bool IsOpen() const { return m_key != nullptr; }
  HKEY Handle() const { return m_key; }
  UINT GetLastError() const { return m_lastError; }

 private:
  UINT m_lastError = 0;
  REGSAM m_access = KEY_ALL_ACCESS;
  HKEY m_root;
  HKEY m_key = nullptr;
  std::string m_path;
};

class CRegValue {
 public:
  // Reads the value at once (an empty value when it cannot be read).
  CRegValue(const CRegKey& key, const std::string& name);

  bool GetDWORD(DWORD& value) const;
  bool GetString(std::string& value) const;
  UINT GetLastError() const { return m_lastError; }

 private:
  UINT m_lastError = 0;
  std::vector<BYTE> m_data;
  DWORD m_type = REG_NONE;
};

}  // namespace Quorvane::System
