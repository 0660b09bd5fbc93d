#include "foundation/store/QvRegKey.h"

#include <string>

#include "foundation/log/DebugLog.h"

namespace {

constexpr const char* kModule = "QvRegKey";
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

// What a result of the settings store means, for the administrator.
const char* Meaning(LONG rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_INVALID_HANDLE:
      return "no key to open it under";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    case ERROR_BADDB:
      return "the settings store is damaged";
    case ERROR_BUSY:
      return "the settings store is busy";
    case ERROR_CANTREAD:
      return "the settings store cannot be read";
    case ERROR_CANTWRITE:
      return "the settings store cannot be written";
    case ERROR_DISK_FULL:
      return "the settings store cannot be written: no space left on device";
    case ERROR_KEY_DELETED:
      return "the key has been deleted";
    default:
      return "unexpected error";
  }
}

// "<call> failed with error <rc> (<meaning>): <what>", on stderr and in the debug log.
void LogFailure(const char* call, LONG rc, const std::string& what) {
  LogMessage(LOG_ERROR, kModule, "%s failed with error %d (%s): %s", call, static_cast<int>(rc), Meaning(rc),
             what.c_str());
}

}  // namespace

void CloseRegKey(HKEY key) { platform::RegCloseKey(key); }

CQvRegKey::CQvRegKey(HKEY root, const char* subkey)
    : m_root(root), m_subkey(subkey != nullptr ? subkey : "") {}

std::string CQvRegKey::GetPath() const {
  const char* root = m_root == HKEY_LOCAL_MACHINE ? "HKLM"
                     : m_root == HKEY_CURRENT_USER ? "HKCU"
                                                   : nullptr;
  if (root == nullptr) return m_subkey;  // below a key opened before
  return m_subkey.empty() ? root : std::string(root) + "\\" + m_subkey;
}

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
    // A missing key, a store that this process may read but not write asked for a right to
    // write, and a key this process may not create (in a user store out of its reach) are answers
    // its callers look for (optional keys; which store they may save into).
    if (rc == ERROR_FILE_NOT_FOUND) {
      LogMessage(LOG_INFO, kModule, "Key %s does not exist.", GetPath().c_str());
    } else if (rc == ERROR_ACCESS_DENIED && ((access & kWriteRights) != 0 || create)) {
      LogMessage(LOG_INFO, kModule, "Key %s may not be written by this process.", GetPath().c_str());
    } else {
      LogFailure("RegOpenKeyEx/RegCreateKeyEx", rc, "key " + GetPath());
    }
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
    LogFailure("RegEnumKeyEx", rc, "subkey " + std::to_string(index) + " of " + GetPath());
    return false;
  }
  return out.Open(false, access, GetHandle(), name.c_str());
}

bool CQvRegKey::DeleteValue(const char* name) {
  if (!IsValid()) {
    return false;
  }
  const LONG rc = platform::RegDeleteValue(GetHandle(), name);
  if (rc == ERROR_FILE_NOT_FOUND) {
    return false;  // nothing to delete
  }
  if (rc != ERROR_SUCCESS) {
    LogFailure("RegDeleteValue", rc, "value \"" + std::string(name != nullptr ? name : "") + "\" of " + GetPath());
    return false;
  }
  return true;
}
