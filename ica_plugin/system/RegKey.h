// CRegKey and CRegValue: a key of the settings store and one value read from it. A DWORD is
// taken only as a 4-byte REG_DWORD, a string only as REG_SZ.
#pragma once

#include <string>

#include "ica_plugin/system/Types.h"
#include "platform/store/Registry.h"

namespace Quorvane::System {

class CRegKey {
 public:
  CRegKey(HKEY root, const char* path) : m_root(root) { m_path.Assign(path); }
  ~CRegKey() { Close(); }
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;

  // Opens (or with `create` creates) the key; a root of null and a missing path keep the ones given.
  bool Open(bool create, REGSAM access, HKEY root = nullptr, const char* path = nullptr);
  void Close();
  bool IsOpen() const { return m_key != nullptr; }
  HKEY Handle() const { return m_key; }
  UINT GetLastError() const { return m_lastError; }

 private:
  UINT m_lastError = 0;
  REGSAM m_access = KEY_ALL_ACCESS;
  HKEY m_root;
  HKEY m_key = nullptr;
  Types::CBuffer<char> m_path;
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
  Types::CBuffer<unsigned char> m_data;  // its size is the value's size in bytes
  DWORD m_type = REG_NONE;
};

}  // namespace Quorvane::System
