#include "foundation/store/QvRegKey.h"

#include <cstdio>

#include "foundation/log/DebugLog.h"

namespace {

constexpr const char* kModule = "QvRegKey";

// "<call> failed with error <rc>." A failure its caller expects and judges itself (a missing key
// or value, a refused right) stays in the debug log; any other also reaches stderr.
void LogFailure(const char* call, LONG rc, bool expected) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed with error %d.", call, static_cast<int>(rc));
  if (expected) {
    LogToFileOnly(LOG_ERROR, kModule, text);
  } else {
    LogMessage(LOG_ERROR, kModule, "%s", text);
  }
}

}  // namespace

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
    LogFailure("RegOpenKeyEx/RegCreateKeyEx", rc, rc == ERROR_FILE_NOT_FOUND || rc == ERROR_ACCESS_DENIED);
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
    LogFailure("RegEnumKeyEx", rc, false);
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
    LogFailure("RegDeleteValue", rc, rc == ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}
