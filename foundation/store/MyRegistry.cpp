#include "foundation/store/MyRegistry.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kModule = "MyRegistry";
constexpr const char* kCompanyKey = "SOFTWARE\\Quorvane";
constexpr const char* kClientKey = "SOFTWARE\\Quorvane\\Client";
constexpr const char* kLowDataKey = "Software\\AppDataLow";
constexpr REGSAM kWriteAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

bool IsPredefined(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER; }

// A decimal number as the standard conversion reads it: leading white space, an optional sign,
// digits (clamped to the int range). False when there are no digits.
bool ParseDecimal(const std::string& text, DWORD* value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  std::size_t digits = i;
  if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) {
    ++digits;
  }
  if (digits >= text.size() || !std::isdigit(static_cast<unsigned char>(text[digits]))) {
    return false;
  }
  long long n = std::strtoll(text.c_str() + i, nullptr, 10);
  n = std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, n));
  *value = static_cast<DWORD>(static_cast<int>(n));
  return true;
}

// UTF-16 code units of little-endian bytes (a trailing odd byte is dropped).
std::u16string Units(const std::string& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return units;
}

// The first `count` units, never ending in the first half of a surrogate pair.
std::u16string Cut(const std::u16string& units, std::size_t count) {
  if (count >= units.size()) {
    return units;
  }
  if (count > 0 && units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) {
    --count;
  }
  return units.substr(0, count);
}

}  // namespace

CMyRegistry::CMyRegistry() = default;

CMyRegistry::~CMyRegistry() {
  CloseKey();
  if (m_root != nullptr && !IsPredefined(m_root)) {
    platform::RegCloseKey(m_root);
  }
}

void CMyRegistry::CloseKey() {
  if (m_key != nullptr) {
    platform::RegCloseKey(m_key);
    m_key = nullptr;
  }
  m_writable = FALSE;
}

BOOL CMyRegistry::SelectRoot(int root) {
  if (m_root != nullptr && !IsPredefined(m_root)) {
    platform::RegCloseKey(m_root);
  }
  m_root = nullptr;
  m_selectError = ERROR_SUCCESS;
  if (root == 1) {
    m_root = HKEY_LOCAL_MACHINE;
    return TRUE;
  }
  if (root != 2) {
    m_failed = TRUE;
    m_selectError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "Client is running on Vista or newer -> switch to LowData Key.");
  // The low-integrity branch of the user store is created on first use.
  HKEY low = nullptr;
  LONG rc = platform::RegCreateKeyEx(HKEY_CURRENT_USER, kLowDataKey, kWriteAccess, &low);
  if (rc == ERROR_ACCESS_DENIED &&
      platform::RegOpenKeyEx(HKEY_CURRENT_USER, kLowDataKey, KEY_READ, &low) == ERROR_SUCCESS) {
    rc = ERROR_SUCCESS;  // A user store this user may read but not write is read.
  }
  if (rc != ERROR_SUCCESS) {
    m_failed = TRUE;
    m_selectError = rc;
    // A user store out of this user's reach (another user's, or in a folder this user may not
    // write) is no fault: the machine store serves. Anything else is one.
    const bool outOfReach = rc == ERROR_ACCESS_DENIED;
    LogMessage(outOfReach ? LOG_INFO : LOG_ERROR, kModule, "Failed to open LowData key (Error=%d): %s.", rc,
               platform::RegErrorCause(HKEY_CURRENT_USER, rc).c_str());
    return FALSE;
  }
  m_root = low;
  return TRUE;
}

void CMyRegistry::CreateKey(const char* subkey, BOOL create) {
  LogMessage(LOG_INFO, kModule, "CMyRegistry::CreateKey");
  if (subkey == nullptr) {
    return;
  }
  HKEY key = nullptr;
  const LONG rc = create ? platform::RegCreateKeyEx(m_root, subkey, kWriteAccess, &key)
                         : platform::RegOpenKeyEx(m_root, subkey, kWriteAccess, &key);
  if (rc == ERROR_SUCCESS) {
    platform::RegCloseKey(key);
  }
}

LONG CMyRegistry::Open(int root) {
  CloseKey();
  if (!SelectRoot(root)) {
    return m_selectError;
  }
  HKEY company = nullptr;
  if (platform::RegOpenKeyEx(m_root, kCompanyKey, kWriteAccess, &company) != ERROR_SUCCESS) {
    LogMessage(LOG_INFO, kModule, "key does not exist");
    CreateKey(kCompanyKey, TRUE);
    CreateKey(kClientKey, TRUE);
  } else {
    platform::RegCloseKey(company);
    CreateKey(kCompanyKey, FALSE);
    HKEY client = nullptr;
    const bool writable =
        platform::RegOpenKeyEx(m_root, kClientKey, kWriteAccess, &client) == ERROR_SUCCESS;
    if (writable) {
      platform::RegCloseKey(client);
    }
    CreateKey(kClientKey, writable ? FALSE : TRUE);
  }
  if (platform::RegOpenKeyEx(m_root, kClientKey, kWriteAccess, &m_key) == ERROR_SUCCESS) {
    m_writable = TRUE;
    return ERROR_SUCCESS;
  }
  const LONG rc = platform::RegOpenKeyEx(m_root, kClientKey, KEY_READ, &m_key);
  if (rc == ERROR_SUCCESS) {
    m_writable = FALSE;
    return ERROR_SUCCESS;
  }
  m_failed = TRUE;
  return rc;
}

BOOL CMyRegistry::IsOpen() { return m_key != nullptr; }

BOOL CMyRegistry::ValueExists(const char* name) {
  if (m_key == nullptr) {
    return FALSE;
  }
  DWORD size = 0;
  const LONG rc = platform::RegQueryValueEx(m_key, name, nullptr, nullptr, &size);
  return rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA;
}

DWORD CMyRegistry::GetProfileInt(const char* name, int defaultValue) {
  const DWORD fallback = static_cast<DWORD>(defaultValue);
  if (m_key == nullptr) {
    return fallback;
  }
  DWORD value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof value;
  LONG rc = platform::RegQueryValueEx(m_key, name, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
    return fallback;
  }
  if (type == REG_DWORD) {
    return rc == ERROR_SUCCESS && size == sizeof value ? value : fallback;
  }
  if (type != REG_SZ) {
    return fallback;
  }
  // A short decimal text (19 characters and its NUL at most) becomes a REG_DWORD.
  std::string bytes(40, '\0');
  size = static_cast<DWORD>(bytes.size());
  rc = platform::RegQueryValueEx(m_key, name, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
  if (rc != ERROR_SUCCESS || type != REG_SZ || size % 2 != 0 ||
      (size > 0 && (bytes[size - 1] != 0 || bytes[size - 2] != 0))) {
    return fallback;
  }
  DWORD number = 0;
  if (!ParseDecimal(platform::Utf16LeBytesToUtf8(bytes.data(), size), &number)) {
    return fallback;
  }
  // One write replaces the text; when it fails (a read-only store) the text stays as it is.
  platform::RegSetValueEx(m_key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                          sizeof number);
  return number;
}

BOOL CMyRegistry::WriteProfileInt(const char* name, DWORD value) {
  if (m_key == nullptr) {
    return FALSE;
  }
  const auto* data = reinterpret_cast<const BYTE*>(&value);
  if (platform::RegSetValueEx(m_key, name, REG_DWORD, data, sizeof value) == ERROR_SUCCESS) {
    return TRUE;
  }
  platform::RegDeleteValue(m_key, name);
  return platform::RegSetValueEx(m_key, name, REG_DWORD, data, sizeof value) == ERROR_SUCCESS;
}

namespace {

// The value's text as UTF-16 units with its terminating NUL (two for a multi-string), when the
// value is a string; data stored without them reads as if it had them.
bool ReadStringUnits(HKEY key, const char* name, std::u16string& units) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  std::string bytes;
  LONG rc = platform::RegQueryValueEx(key, name, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    bytes.resize(size);
    rc = platform::RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    bytes.resize(size);
  }
  const bool text = type == REG_SZ || type == REG_EXPAND_SZ;
  if (rc != ERROR_SUCCESS || !(text || type == REG_MULTI_SZ)) {
    return false;
  }
  units = Units(bytes);
  const std::size_t nuls = text ? 1 : 2;
  while (units.size() < nuls || units.substr(units.size() - nuls) != std::u16string(nuls, u'\0')) {
    units.push_back(u'\0');
  }
  if (text) {
    units.resize(units.find(u'\0') + 1);
  }
  return true;
}

}  // namespace

UINT CMyRegistry::GetProfileString(const char* name, const char* defaultValue, std::string& out,
                                   UINT room) {
  out.clear();
  if (name == nullptr) {
    LogMessage(LOG_ERROR, kModule, "Error: Enum not handled in GetProfileString!");
    return 0;
  }
  if (m_key == nullptr) {
    return 0;
  }
  std::u16string units;
  if (ReadStringUnits(m_key, name, units)) {
    if (units.size() <= room) {
      const UINT count = static_cast<UINT>(units.size());
      units.pop_back();  // `out` carries its own end; the count includes the NUL.
      out = platform::Utf16ToUtf8(units);
      return count;
    }
    // Too long: cut to fit and terminated; the count is that of what was read.
    units = Cut(units, room > 0 ? room - 1 : 0);
    out = platform::Utf16ToUtf8(units);
    return room > 0 ? static_cast<UINT>(units.size() + 1) : 0;
  }
  // Missing, another type, or unreadable: the default, cut to fit.
  if (room == 0) {
    return 0;
  }
  const std::u16string fallback = Cut(platform::Utf8ToUtf16(defaultValue ? defaultValue : ""), room - 1);
  out = platform::Utf16ToUtf8(fallback);
  return static_cast<UINT>(fallback.size() + 1);
}

UINT CMyRegistry::GetProfileStringLength(const char* name) {
  std::u16string units;
  if (name == nullptr || m_key == nullptr || !ReadStringUnits(m_key, name, units)) {
    return 0;
  }
  return static_cast<UINT>(units.size());
}

BOOL CMyRegistry::WriteProfileString(const char* name, const char* text) {
  if (m_key == nullptr) {
    return FALSE;
  }
  if (text == nullptr) {
    return platform::RegDeleteValue(m_key, name) == ERROR_SUCCESS;
  }
  const std::string bytes = platform::Utf8ToUtf16LeBytes(text);
  return platform::RegSetValueEx(m_key, name, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

LONG CMyRegistry::MyRegEnumValue(DWORD index, std::string* name, DWORD* type, BYTE* data, DWORD* size) {
  return m_key != nullptr ? platform::RegEnumValue(m_key, index, name, type, data, size) : ERROR_INVALID_HANDLE;
}

LONG CMyRegistry::MyRegSetValue(const char* name, DWORD type, const BYTE* data, DWORD size) {
  return m_key != nullptr ? platform::RegSetValueEx(m_key, name, type, data, size) : ERROR_INVALID_HANDLE;
}

BOOL CMyRegistry::DeleteClientKey() {
  CloseKey();
  HKEY company = nullptr;
  if (platform::RegOpenKeyEx(m_root, kCompanyKey, kWriteAccess, &company) != ERROR_SUCCESS) {
    return FALSE;
  }
  const LONG rc = platform::RegDeleteKey(company, "Client");
  platform::RegCloseKey(company);
  if (rc != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "Could not delete the key %s (Error=%ld).", kClientKey, rc);
    return FALSE;
  }
  CreateKey(kClientKey, TRUE);
  if (platform::RegOpenKeyEx(m_root, kClientKey, kWriteAccess, &m_key) != ERROR_SUCCESS) {
    m_key = nullptr;
    return FALSE;
  }
  m_writable = TRUE;
  return TRUE;
}

BOOL CMyRegistry::DeleteValue(const char* name) {
  return m_key != nullptr && platform::RegDeleteValue(m_key, name) == ERROR_SUCCESS;
}
