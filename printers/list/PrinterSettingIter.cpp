#include "printers/list/PrinterSettingIter.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "foundation/modules/ClientBuild.h"
#include "foundation/log/DebugLog.h"
#include "foundation/store/QvRegValue.h"

namespace {

constexpr const char* kModule = "PrinterSettingIter";
constexpr REGSAM kWriteAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
constexpr std::string_view kNamePrefix = "PName_";

std::string ValueName(const char* prefix, int id) { return prefix + std::to_string(id); }

// The text of a REG_SZ value with data, up to its first NUL.
bool QueryString(const CQvRegKey& key, const std::string& name, std::string& text) {
  CQvRegValue value(key.GetHandle(), name.c_str());
  if (!value.Query() || value.GetType() != REG_SZ) {
    return false;
  }
  std::optional<std::string> stored = value.GetString();
  if (!stored) {
    return false;
  }
  text = std::move(*stored);
  return true;
}

// The number of a REG_DWORD value of exactly 4 bytes.
bool QueryDword(const CQvRegKey& key, const std::string& name, DWORD& number) {
  CQvRegValue value(key.GetHandle(), name.c_str());
  if (!value.Query() || value.GetType() != REG_DWORD || value.GetSize() != sizeof(DWORD)) {
    return false;
  }
  number = value.GetDWORD();
  return true;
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

// A key that cannot be read at all fails at every index: a pass gives up after this many values
// in a row that cannot be read.
constexpr DWORD kMaxUnreadableInARow = 256;

// Reads the value at `index` or, past values that cannot be read (each skipped with a log line),
// the next one that can, leaving `index` on it. False at the end of the values.
bool EnumReadable(CQvRegValue& value, DWORD& index) {
  for (DWORD unreadable = 0; unreadable < kMaxUnreadableInARow; ++unreadable, ++index) {
    if (value.EnumValue(index)) {
      return true;
    }
    if (value.PastEnd()) {
      return false;
    }
    LogMessage(LOG_WARNING, kModule, "Skipping stored value %u, which cannot be read; the values behind it are read.",
               static_cast<unsigned>(index));
  }
  LogMessage(LOG_ERROR, kModule, "The printer store cannot be read from value %u on.", static_cast<unsigned>(index));
  return false;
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

void CPrinterSettingIter::CloseKey() { m_key.Release(); }

BOOL CPrinterSettingIter::OpenKey(BOOL write, BOOL userKeyOnly) {
  if (userKeyOnly) {
    CloseKey();
  }
  const REGSAM access = write ? kWriteAccess : KEY_READ;
  if (m_key.IsValid() && (m_key.GetAccess() & access) == access) {
    return TRUE;
  }
  CloseKey();

  bool open = false;
  // The machine key serves only when this process may also write it: a process that could read
  // it but not write it would save into the user key and read the machine key back.
  if (!userKeyOnly && m_key.Open(false, kWriteAccess, HKEY_LOCAL_MACHINE, kMachineKey)) {
    // Without "HKCU" the per-user builds keep their printers under the user key.
    DWORD useUserKey = IsPerUserBuild() ? 1 : 0;
    QueryDword(m_key, "HKCU", useUserKey);
    open = useUserKey != 1;
  }
  if (!open) {
    LogMessage(LOG_INFO, kModule, "Client is running on Vista or newer -> switch to LowData Key.");
    if (!m_key.Open(true, access, HKEY_CURRENT_USER, kUserKey)) {
      if (userKeyOnly) {
        return FALSE;
      }
      // The user key is out of reach: the machine key serves, for writing as well when this
      // process may write it (so reads and writes still meet in one key).
      if (!m_key.Open(false, kWriteAccess, HKEY_LOCAL_MACHINE, kMachineKey) &&
          (write || !m_key.Open(false, KEY_READ, HKEY_LOCAL_MACHINE, kMachineKey))) {
        return FALSE;
      }
    }
  }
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
  CQvRegValue value(m_key.GetHandle());
  for (;; ++m_index) {
    if (!EnumReadable(value, m_index)) {
      return FALSE;
    }
    const std::string& name = value.GetName();
    if (value.GetType() != REG_SZ || value.GetSize() == 0 ||
        name.compare(0, kNamePrefix.size(), kNamePrefix) != 0) {
      continue;
    }
    const std::string text = value.GetString().value_or(std::string());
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
    record->m_dwUsed = QueryDword(m_key, "PUsed_" + suffix, used) ? used : 0;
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
  const std::string nameText = record->m_strName + (record->m_bEnabled ? ",1" : ",0");
  const std::string typeText = record->m_strClass + "," + record->m_strDriver;
  CQvRegValue nameValue(m_key.GetHandle(), ValueName("PName_", id).c_str());
  CQvRegValue typeValue(m_key.GetHandle(), ValueName("PType_", id).c_str());
  const bool ok = nameValue.SetString(nameText.c_str()) && typeValue.SetString(typeText.c_str());
  if (ok && m_bCachePrinterIds) {
    CQvRegValue(m_key.GetHandle(), ValueName("PUsed_", id).c_str()).SetDWORD(FileTimeHighNow());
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
  const bool name = m_key.DeleteValue(ValueName("PName_", id).c_str());
  const bool type = m_key.DeleteValue(ValueName("PType_", id).c_str());
  m_key.DeleteValue(ValueName("PPort_", id).c_str());
  m_key.DeleteValue(ValueName("PUsed_", id).c_str());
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
  CQvRegValue value(m_key.GetHandle());
  for (DWORD index = 0; EnumReadable(value, index); ++index) {
    if (IsPrinterValue(value.GetName(), value.GetType()) &&
        (keep == nullptr || keep->count(value.GetName()) == 0)) {
      doomed.push_back(value.GetName());
    }
  }
  bool ok = true;
  for (const std::string& name : doomed) {
    ok = m_key.DeleteValue(name.c_str()) && ok;
  }
  m_index = 0;
  return ok ? TRUE : FALSE;
}

BOOL CPrinterSettingIter::InTransaction(const std::function<bool()>& work) {
  if (!OpenKey(TRUE, FALSE)) {
    return FALSE;
  }
  platform::RegTransaction transaction(m_key.GetHandle());
  if (transaction.Status() != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "Locking the printer store failed (Error=%d).",
               static_cast<int>(transaction.Status()));
    return FALSE;
  }
  if (!work()) {
    return FALSE;
  }
  const LONG committed = transaction.Commit();
  if (committed != ERROR_SUCCESS) {
    LogMessage(LOG_ERROR, kModule, "Writing the printer store failed (Error=%d).", static_cast<int>(committed));
    return FALSE;
  }
  return TRUE;
}

BOOL CPrinterSettingIter::ReplaceAllInTransaction(const std::vector<const CPrinterInfo*>& records) {
  std::set<std::string> written;
  return SaveAll(records, &written) && DeleteAll(FALSE, &written) ? TRUE : FALSE;
}

BOOL CPrinterSettingIter::ReplaceAll(const std::vector<const CPrinterInfo*>& records) {
  // Other client processes see the old entries or the new ones, never a mixture; a failure
  // part way rolls every write back.
  return InTransaction([&] { return ReplaceAllInTransaction(records) != FALSE; });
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
  CQvRegValue value(m_key.GetHandle(), "PrinterRevision");
  return value.SetDWORD(static_cast<DWORD>(revision)) ? TRUE : FALSE;
}

CPrinterSettingIter::RevisionState CPrinterSettingIter::GetRevisionState() {
  RevisionState state;
  state.revision = static_cast<DWORD>(GetPersistentRevision());
  if (IsValid()) {
    QueryString(m_key, "PrinterRevisionStamp", state.stamp);
    QueryDword(m_key, "PrinterListWrites", state.writes);
  }
  return state;
}

BOOL CPrinterSettingIter::SetRevisionState(const RevisionState& state) {
  return SetPersistentRevision(static_cast<int>(state.revision)) &&
                 CQvRegValue(m_key.GetHandle(), "PrinterRevisionStamp").SetString(state.stamp.c_str()) &&
                 CQvRegValue(m_key.GetHandle(), "PrinterListWrites").SetDWORD(state.writes)
             ? TRUE
             : FALSE;
}
