#include "foundation/store/QvRegKey.h"

#include "foundation/log/DebugLog.h"

namespace {
constexpr const char* kModule = "QvRegKey";
}

void CloseRegKey(HKEY key) { platform::RegCloseKey(key); }

CQvRegKey::CQvRegKey(HKEY root, const char* subkey)
    : m_root(root), m_subkey(subkey != nullptr ? subkey : "") {}

bool CQvRegKey::Open(bool create, REGSAM access, HKEY root, const char* subkey) {
  if (root != nullptr) {
    m_root = root;
  }
  if (subkey != nullptr) {
    m_subkey = subkey;
  }
  Release();
  HKEY key = nullptr;
  const LONG rc = create ? platform::RegCreateKeyEx(m_root, m_subkey.c_str(), access, &key)
                         : platform::RegOpenKeyEx(m_root, m_subkey.c_str(), access, &key);
  if (rc != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "RegOpenKeyEx/RegCreateKeyEx failed with error %d.", rc);
    return false;
  }
  Reset(key);
  m_access = access;
  return true;
}

bool CQvRegKey::OpenSubKey(DWORD index, CQvRegKey& out, REGSAM access) {
  if (!IsValid()) {
    return false;
  }
  std::string name;
  const LONG rc = platform::RegEnumKeyEx(GetHandle(), index, &name);
  if (rc == ERROR_NO_MORE_ITEMS) {
    return false;
  }
  if (rc != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "RegEnumKeyEx failed with error %d.", rc);
    return false;
  }
  return out.Open(false, access, GetHandle(), name.c_str());
}

bool CQvRegKey::DeleteValue(const char* name) {
  if (!IsValid()) {
    return false;
  }
  const LONG rc = platform::RegDeleteValue(GetHandle(), name);
  if (rc != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "RegDeleteValue failed with error %d.", rc);
    return false;
  }
  return true;
}

bool CQvRegKey::NotifyChange(bool subtree, DWORD filter, platform::Event* event) {
  if (!IsValid() || event == nullptr) {
    return false;
  }
  const LONG rc = platform::RegNotifyChangeKeyValue(GetHandle(), subtree ? TRUE : FALSE, filter, event);
  if (rc != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "RegNotifyChangeKeyValue failed with error %d.", rc);
    return false;
  }
  return true;
}
