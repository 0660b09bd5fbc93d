#include "printers/list/PrinterSettingIter.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "foundation/modules/ClientBuild.h"
#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kModule = "PrinterSettingIter";
constexpr REGSAM kWriteAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
constexpr std::string_view kNamePrefix = "PName_";

std::string ValueName(const char* prefix, int id) { return prefix + std::to_string(id); }

// A REG_SZ value with data, as UTF-8 up to its first NUL.
bool QueryString(HKEY key, const std::string& name, std::string& text) {
  DWORD type = 0;
  DWORD size = 0;
  if (platform::RegQueryValueEx(key, name.c_str(), &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0) {
    return false;
  }
  std::string bytes(size, '\0');
  if (platform::RegQueryValueEx(key, name.c_str(), &type, reinterpret_cast<BYTE*>(bytes.data()),
                                &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0) {
    return false;
  }
  text = platform::Utf16LeBytesToUtf8(bytes.data(), std::min<std::size_t>(size, bytes.size()));
  return true;
}

bool QueryDword(HKEY key, const char* name, DWORD& value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (platform::RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(data)) {
    return false;
  }
  value = data;
  return true;
}

bool SetString(HKEY key, const std::string& name, const std::string& text) {
  const std::string bytes = platform::Utf8ToUtf16LeBytes(text, true);
  return platform::RegSetValueEx(key, name.c_str(), REG_SZ,
                                 reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool SetDword(HKEY key, const std::string& name, DWORD value) {
  return platform::RegSetValueEx(key, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof(value)) == ERROR_SUCCESS;
}

// The ID in a value name suffix: decimal digits only, a usable ID or the "no ID yet" mark.
bool ParseIdSuffix(std::string_view suffix, int& id) {
  if (suffix.empty() || suffix.size() > 10) {
    return false;
  }
  long long n = 0;
  for (char c : suffix) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + (c - '0');
  }
  if (!IsValidPrinterId(n) && n != kPrinterIdNotAssigned) {
    return false;
  }
  id = static_cast<int>(n);
  return true;
}

// "class,driver": the class before the first comma, the driver after it.
void SplitType(const std::string& text, std::string& cls, std::string& driver) {
  const auto comma = text.find(',');
  cls = text.substr(0, comma);
  driver = comma == std::string::npos ? std::string() : text.substr(comma + 1);
}

// "name,1" / "name,0": TRUE with the enabled state when the text has that form.
bool SplitNameText(const std::string& text, std::string& name, BOOL& enabled) {
  if (text.size() <= 2 || text[text.size() - 2] != ',') {
    return false;
  }
  enabled = text.back() == '1' ? TRUE : FALSE;
  name = text.substr(0, text.size() - 2);
  return true;
}

DWORD FileTimeHighNow() {
  using namespace std::chrono;
  constexpr unsigned long long kEpochDifference = 11644473600ULL;  // 1601 to 1970, seconds
  const auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const unsigned long long ticks =
      (kEpochDifference * 1000000000ULL + static_cast<unsigned long long>(since1970)) / 100ULL;
  return static_cast<DWORD>(ticks >> 32);
}

bool IsPrinterValue(const std::string& name, DWORD type) {
  const auto starts = [&](std::string_view prefix) { return name.rfind(prefix, 0) == 0; };
  if (type == REG_SZ) {
    return starts("PName_") || starts("PType_") || starts("PPort_");
  }
  return type == REG_DWORD && starts("PUsed_");
}

}  // namespace

CPrinterSettingIter::CPrinterSettingIter() {
  LogMessage(LOG_INFO, kModule, "Initializing printer setting iterator ...");
}

CPrinterSettingIter::~CPrinterSettingIter() { CloseKey(); }

void CPrinterSettingIter::CloseKey() {
  if (m_key != nullptr) {
    platform::RegCloseKey(m_key);
    m_key = nullptr;
    m_access = 0;
  }
}

BOOL CPrinterSettingIter::OpenKey(BOOL write, BOOL userKeyOnly) {
  if (userKeyOnly) {
    CloseKey();
  }
  const REGSAM access = write ? kWriteAccess : KEY_READ;
  if (m_key != nullptr && (m_access & access) == access) {
    return TRUE;
  }
  CloseKey();

  HKEY key = nullptr;
  REGSAM opened = access;
  if (!userKeyOnly) {
    // The machine key serves only when this process may also write it: a process that could
    // read it but not write it would save into the user key and read the machine key back.
    HKEY machine = nullptr;
    if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, kWriteAccess, &machine) ==
        ERROR_SUCCESS) {
      // Without "HKCU" the per-user builds keep their printers under the user key.
      DWORD useUserKey = IsPerUserBuild() ? 1 : 0;
      QueryDword(machine, "HKCU", useUserKey);
      if (useUserKey == 1) {
        platform::RegCloseKey(machine);
      } else {
        key = machine;
        opened = kWriteAccess;
      }
    }
  }
  if (key == nullptr) {
    LogMessage(LOG_INFO, kModule, "Client is running on Vista or newer -> switch to LowData Key.");
    if (platform::RegCreateKeyEx(HKEY_CURRENT_USER, kUserKey, access, &key) != ERROR_SUCCESS) {
      key = nullptr;
      if (userKeyOnly) {
        return FALSE;
      }
      // The user key is out of reach: the machine key serves, for writing as well when this
      // process may write it (so reads and writes still meet in one key).
      if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, kWriteAccess, &key) ==
          ERROR_SUCCESS) {
        opened = kWriteAccess;
      } else if (write || platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, KEY_READ, &key) !=
                              ERROR_SUCCESS) {
        return FALSE;
      }
    }
  }
  m_key = key;
  m_access = opened;
  DWORD mask = 0;
  if (QueryDword(m_key, "PrintersMask", mask)) {
    m_mask = mask;
  }
  return TRUE;
}

BOOL CPrinterSettingIter::Init() { return IsValid() ? TRUE : OpenKey(FALSE, FALSE); }

BOOL CPrinterSettingIter::Get(CPrinterInfo* record) {
  if (record == nullptr || !IsValid()) {
    return FALSE;
  }
  if (m_index == 0) {
    m_nameCounter = 0;
  }
  for (;; ++m_index) {
    std::string name;
    DWORD type = 0;
    DWORD size = 0;
    const LONG rc = platform::RegEnumValue(m_key, m_index, &name, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) {
      return FALSE;
    }
    if ((rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) || type != REG_SZ || size == 0 ||
        name.compare(0, kNamePrefix.size(), kNamePrefix) != 0) {
      continue;
    }
    std::string text;
    if (!QueryString(m_key, name, text)) {
      continue;
    }
    // The legacy mask counts every entry in enumeration order, damaged or not.
    const UINT position = m_nameCounter++;
    const std::string suffix = name.substr(kNamePrefix.size());
    int id = 0;
    if (!ParseIdSuffix(suffix, id)) {
      LogMessage(LOG_WARNING, kModule, "Skipping printer entry '%s' without a valid ID.",
                 name.c_str());
      continue;
    }
    std::string printerName;
    BOOL enabled = FALSE;
    if (!SplitNameText(text, printerName, enabled)) {
      printerName = text;
      enabled = (m_mask >> (position % 32)) & 1u ? TRUE : FALSE;
    }
    if (printerName.empty()) {
      LogMessage(LOG_WARNING, kModule, "Skipping printer entry '%s' without a name.", name.c_str());
      continue;
    }
    record->m_nID = id;
    record->m_strName = printerName;
    record->m_bEnabled = enabled;
    std::string typeText;
    if (QueryString(m_key, "PType_" + suffix, typeText) && !typeText.empty()) {
      SplitType(typeText, record->m_strClass, record->m_strDriver);
    } else {
      record->m_strClass.clear();
      record->m_strDriver.clear();
    }
    if (!QueryString(m_key, "PPort_" + suffix, record->m_strPort)) {
      record->m_strPort.clear();
    }
    DWORD used = 0;
    record->m_dwUsed = QueryDword(m_key, ("PUsed_" + suffix).c_str(), used) ? used : 0;
    return TRUE;
  }
}

BOOL CPrinterSettingIter::Save(const CPrinterInfo* record) {
  if (record == nullptr || !OpenKey(TRUE, FALSE)) {
    return FALSE;
  }
  if (!IsValidPrinterId(record->m_nID)) {
    LogMessage(LOG_ERROR, kModule, "Not saving printer '%s' with invalid ID %d.",
               record->m_strName.c_str(), record->m_nID);
    return FALSE;
  }
  const int id = record->m_nID;
  const bool ok =
      SetString(m_key, ValueName("PName_", id),
                record->m_strName + (record->m_bEnabled ? ",1" : ",0")) &&
      SetString(m_key, ValueName("PType_", id), record->m_strClass + "," + record->m_strDriver);
  if (ok && m_bCachePrinterIds) {
    SetDword(m_key, ValueName("PUsed_", id), FileTimeHighNow());
  }
  return ok ? TRUE : FALSE;
}

BOOL CPrinterSettingIter::SaveAll(const std::vector<const CPrinterInfo*>& records,
                                  std::set<std::string>* written) {
  if (records.empty()) {
    return TRUE;
  }
  if (!OpenKey(TRUE, FALSE)) {
    return FALSE;
  }
  for (const CPrinterInfo* record : records) {
    if (record == nullptr || record->m_bVirtual) {
      continue;
    }
    if (!Save(record)) {
      return FALSE;
    }
    if (written != nullptr) {
      written->insert(ValueName("PName_", record->m_nID));
      written->insert(ValueName("PType_", record->m_nID));
    }
  }
  return TRUE;
}

BOOL CPrinterSettingIter::Load(CPrinterInfo* record) {
  if (record == nullptr || !OpenKey(FALSE, FALSE)) {
    return FALSE;
  }
  std::string text;
  std::string name;
  bool read = false;
  if (QueryString(m_key, ValueName("PName_", record->m_nID), text)) {
    read = true;
    SplitNameText(text, name, record->m_bEnabled);
  }
  if (QueryString(m_key, ValueName("PType_", record->m_nID), text)) {
    read = true;
    SplitType(text, record->m_strClass, record->m_strDriver);
  }
  return read ? TRUE : FALSE;
}

BOOL CPrinterSettingIter::Delete(int id) {
  if (!OpenKey(TRUE, FALSE)) {
    return FALSE;
  }
  const bool name = platform::RegDeleteValue(m_key, ValueName("PName_", id).c_str()) == ERROR_SUCCESS;
  const bool type = platform::RegDeleteValue(m_key, ValueName("PType_", id).c_str()) == ERROR_SUCCESS;
  platform::RegDeleteValue(m_key, ValueName("PPort_", id).c_str());
  platform::RegDeleteValue(m_key, ValueName("PUsed_", id).c_str());
  return name && type ? TRUE : FALSE;
}

BOOL CPrinterSettingIter::DeleteAll(BOOL userKeyOnly, const std::set<std::string>* keep) {
  if (m_bCachePrinterIds) {
    LogMessage(LOG_INFO, kModule, "CachePrinterIDs active - skipping deletion of old printer ID list ");
    return TRUE;
  }
  if (!OpenKey(TRUE, userKeyOnly)) {
    return FALSE;
  }
  std::vector<std::string> doomed;
  for (DWORD index = 0;; ++index) {
    std::string name;
    DWORD type = 0;
    DWORD size = 0;
    const LONG rc = platform::RegEnumValue(m_key, index, &name, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && IsPrinterValue(name, type) &&
        (keep == nullptr || keep->count(name) == 0)) {
      doomed.push_back(name);
    }
  }
  bool ok = true;
  for (const std::string& name : doomed) {
    ok = platform::RegDeleteValue(m_key, name.c_str()) == ERROR_SUCCESS && ok;
  }
  m_index = 0;
  return ok ? TRUE : FALSE;
}

BOOL CPrinterSettingIter::ReplaceAll(const std::vector<const CPrinterInfo*>& records) {
  if (!OpenKey(TRUE, FALSE)) {
    return FALSE;
  }
  // Other client processes see the old entries or the new ones, never a mixture; a failure
  // part way rolls every write back.
  platform::RegTransaction transaction(m_key);
  if (transaction.Status() != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "Locking the printer store failed (Error=%d).",
               static_cast<int>(transaction.Status()));
    return FALSE;
  }
  std::set<std::string> written;
  if (!SaveAll(records, &written) || !DeleteAll(FALSE, &written)) {
    return FALSE;
  }
  return transaction.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

int CPrinterSettingIter::GetPersistentRevision() {
  DWORD revision = 0;
  if (!OpenKey(FALSE, FALSE) || !QueryDword(m_key, "PrinterRevision", revision)) {
    return 0;
  }
  return static_cast<int>(revision);
}

BOOL CPrinterSettingIter::SetPersistentRevision(int revision) {
  if (!OpenKey(TRUE, FALSE)) {
    return FALSE;
  }
  return SetDword(m_key, "PrinterRevision", static_cast<DWORD>(revision)) ? TRUE : FALSE;
}
