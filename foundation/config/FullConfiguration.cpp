/*
 * Keeps the client's settings in two stores, a machine one and a user one, with an optional policy
 * key and a direct read of the machine key. The constructor opens or takes the stores and lets the
 * machine store decide whether the user store is preferred. It also reads the printer switches and
 * the remote-configuration list straight from the machine key. Load and Save both go through
 * ChooseStores, so the store Save writes is the one Load reads first. Machine-only values come
 * from the machine store alone, while user-level values fall back to the other store. The
 * connection-service key is kept through CSecretValues; a plain copy in a store is still read, but
 * Save removes it.
 */
#include "foundation/config/FullConfiguration.h"

#include <algorithm>
#include <vector>

#include "foundation/modules/ClientBuild.h"
#include "foundation/log/DebugLog.h"
#include "foundation/modules/ModuleVersion.h"
#include "foundation/config/SecretValues.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kLogModule = "Configuration";
constexpr const char* kConnAuthKey = kConnAuthKeyName;
// Size of the first read in bytes; the stores take it as a character count of half that, 1024
// UTF-16 characters.
constexpr UINT kStringBufferBytes = 2048;
// Values above this size are not read at all.
constexpr DWORD kMaxValueBytes = 1024 * 1024;

// A store is usable when it exists and is not marked failed; the constructor marks a store failed
// when it did not open.
bool IsUsable(const CMyRegistry* store) { return store != nullptr && !store->IsFailed(); }
bool IsWritableStore(const CMyRegistry* store) { return IsUsable(store) && store->IsWritable(); }

// Any store other than the user store, nullptr included, is named as the machine one; only used
// for log text.
const char* StoreName(const CMyRegistry* store, const CMyRegistry* userStore) {
  return store == userStore ? "HKCU" : "HKLM";
}

// Reads a whole value. The value may grow between the size query and the read; then it is read
// again with the new size.
LONG QueryWholeValue(HKEY key, const char* name, DWORD* type, std::string& data) {
  // At most four rounds of size query and read, each sizing the buffer from a fresh query; a value
  // that still outgrows its buffer in the fourth round gives ERROR_MORE_DATA.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LONG result = platform::RegQueryValueEx(key, name, type, nullptr, &size);
    if (result != ERROR_SUCCESS) {
      return result;
    }
    // The check comes before the allocation, so an oversized value never reserves memory;
    // ReadStringList uses the same limit for its second read.
    if (size > kMaxValueBytes) {
      return ERROR_INVALID_DATA;
    }
    data.assign(size, '\0');
    DWORD got = size;
    result = platform::RegQueryValueEx(key, name, type,
                                       reinterpret_cast<BYTE*>(data.data()), &got);
    if (result == ERROR_MORE_DATA) {
      continue;
    }
    if (result != ERROR_SUCCESS) {
      return result;
    }
    // got holds what the store actually wrote; the min keeps the string within the allocated size.
    data.resize(std::min<DWORD>(got, size));
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

// The text of a string or multi-string value; a multi-string keeps '\0' between its strings.
std::string RegistryBytesToText(const std::string& bytes, DWORD type) {
  return platform::Utf16LeBytesToUtf8(bytes.data(), bytes.size(), type != REG_MULTI_SZ);
}

// The text before the first NUL (a multi-string read where one string is expected).
std::string FirstString(const std::string& text) { return text.substr(0, text.find('\0')); }

// Strips spaces, tabs, CR and LF at both ends; for example "  ab " gives "ab", and an all-blank
// text gives an empty string.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return {};
  }
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// Splits a comma list, skipping empty pieces; each piece is trimmed (blanks alone give an empty
// entry).
std::vector<std::string> SplitClasses(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos may equal the size after a trailing comma, so the last round finds an empty piece and
  // stops. "a," gives just "a" and ",," gives nothing, while "a, ,b" gives "a", an empty entry and
  // "b".
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > pos) {
      out.push_back(Trim(text.substr(pos, end - pos)));
    }
    if (comma == std::string::npos) {
      break;
    }
    pos = comma + 1;
  }
  return out;
}

// The value when it lies in [low, high]; else `fallback`, with a warning naming both.
int InRangeOr(const char* name, DWORD value, DWORD low, DWORD high, int fallback) {
  // Both bounds are inclusive, and the cast to int happens only after the check.
  if (value >= low && value <= high) {
    return static_cast<int>(value);
  }
  LogMessage(LOG_WARNING, kLogModule, "\"%s\" %lu is out of range (%lu to %lu); using %d", name,
             static_cast<unsigned long>(value), static_cast<unsigned long>(low),
             static_cast<unsigned long>(high), fallback);
  return fallback;
}

// A number the store holds in a form it cannot read (a text that is no number, a binary value)
// gives the default: the administrator is told what was found and what is used.
void WarnIfUnreadable(CMyRegistry* store, const char* name, DWORD defaultValue) {
  // Two probes whose defaults differ in the lowest bit. A stored number makes both calls return
  // it, so the value is unreadable only when each call hands back its own default. Example with
  // default 60: a stored 60 returns 60 and then 60 rather than 61, so there is no warning. A text
  // "abc" returns 60 and then 61.
  const DWORD first = store->GetProfileInt(name, static_cast<int>(defaultValue));
  if (first != defaultValue ||
      store->GetProfileInt(name, static_cast<int>(defaultValue ^ 1u)) != (defaultValue ^ 1u)) {
    return;  // a number was read
  }
  std::string text;
  // The text is read only for the warning, at most 1024 characters, and is cut at its first NUL in
  // case it is a multi-string.
  store->GetProfileString(name, "", text, kStringBufferBytes / 2);
  text = text.substr(0, text.find('\0'));
  LogMessage(LOG_WARNING, kLogModule, "\"%s\" \"%s\" is not a number; using %lu", name, text.c_str(),
             static_cast<unsigned long>(defaultValue));
}

// Brings a DWORD of the machine store to the wanted state (written, or absent) and writes only when
// the store holds something else, so that a store the process may not write is left alone as long
// as nothing changed.
bool SyncMachineValue(CMyRegistry* store, const char* name, bool present, DWORD value) {
  // DeleteValue is only attempted when the value exists, so an already absent value costs no
  // write.
  const bool exists = store->ValueExists(name) != FALSE;
  if (!present) {
    return !exists || store->DeleteValue(name) != FALSE;
  }
  // Probing with value ^ 1 as the default means a value that cannot be read as a number never
  // matches. For 60 the probe default is 61, so only a stored 60 skips the write.
  if (exists && store->GetProfileInt(name, static_cast<int>(value ^ 1u)) == value) {
    return true;
  }
  return store->WriteProfileInt(name, value) != FALSE;
}

// The store is returned even when Open failed; the constructor checks IsOpen and marks it failed.
std::unique_ptr<CMyRegistry> OpenStore(int root) {
  auto store = std::make_unique<CMyRegistry>();
  store->Open(root);
  return store;
}

}  // namespace

CFullConfiguration::CFullConfiguration()
    : CFullConfiguration(OpenStore(STORE_MACHINE), OpenStore(STORE_USER)) {}

CFullConfiguration::CFullConfiguration(std::unique_ptr<CMyRegistry> machineStore,
                                       std::unique_ptr<CMyRegistry> userStore)
    : m_pMachineStore(std::move(machineStore)), m_pUserStore(std::move(userStore)) {
  // The machine store decides the preference. For "HKCU" only a value of exactly 1 prefers the
  // user store; when the value is absent, the build type decides. SetIDList likewise counts as set
  // only when it is 1.
  if (m_pMachineStore != nullptr && m_pMachineStore->IsOpen()) {
    // The per-user builds keep their settings under the user key unless "HKCU" says otherwise.
    m_bPreferUserStore = m_pMachineStore->GetProfileInt("HKCU", IsPerUserBuild() ? 1 : 0) == 1 ? TRUE : FALSE;
    m_bSetIDList = m_pMachineStore->GetProfileInt("SetIDList", 1) == 1 ? TRUE : FALSE;
  } else {
    // Without an open machine store the user store is the only candidate, so it is preferred. A
    // store object that exists but did not open is marked failed, so IsUsable rejects it.
    m_bPreferUserStore = TRUE;
    m_bSetIDList = TRUE;
    if (m_pMachineStore != nullptr) {
      m_pMachineStore->SetFailed(TRUE);
    }
  }
  if (m_pUserStore != nullptr && !m_pUserStore->IsOpen()) {
    m_pUserStore->SetFailed(TRUE);
  }
  // m_bNoRegistry makes Load and Save return FALSE at once.
  if (!IsUsable(m_pMachineStore.get()) && !IsUsable(m_pUserStore.get())) {
    // The application shows the box "Error opening registry." (the service logs it); the
    // administrator learns here which stores failed.
    LogMessage(LOG_ERROR, kLogModule,
               "Neither settings store can be opened: the machine store %s nor the user store %s",
               platform::RegistryMachineDatabasePath().c_str(), platform::RegistryUserDatabasePath().c_str());
    m_bNoRegistry = 1;
  }
  // Runs even without usable stores, since it opens the machine key on its own and leaves every
  // field as it is when that fails.
  ReadDirectMachineValues();
}

CFullConfiguration::~CFullConfiguration() = default;

void CFullConfiguration::ReadDirectMachineValues() {
  HKEY key = nullptr;
  if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, CLIENT_KEY_PATH, KEY_READ, &key) != ERROR_SUCCESS) {
    return;
  }
  // Only a REG_DWORD of exactly four bytes changes the field and logs; any other type or size
  // keeps the field's current value.
  auto readSwitch = [key](const char* name, BOOL* field, const char* offText, const char* onText) {
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (platform::RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value)) {
      *field = value != 0 ? TRUE : FALSE;
      LogMessage(LOG_INFO, kLogModule, "%s", value != 0 ? onText : offText);
    }
  };
  readSwitch("WatchPrinters", &m_bWatchPrinters, "Printer observation explicitly disabled via registry.",
             "Printer observation explicitly enabled via registry.");
  readSwitch("CachePrinterProperties", &m_bCachePrinterProperties,
             "Printer property caching explicitly disabled via registry.",
             "Printer property caching explicitly enabled via registry.");

  // Reset first so that an absent, wrongly typed or zero-length value leaves an empty optional
  // rather than a list.
  m_pRmtConf.reset();
  DWORD type = REG_NONE;
  std::string bytes;
  if (QueryWholeValue(key, "RmtConf", &type, bytes) == ERROR_SUCCESS && type == REG_MULTI_SZ &&
      !bytes.empty()) {
    std::vector<std::string> addresses;
    // The multi-string is split at its NUL separators, and splitting stops at the first empty
    // string.
    MultiStringToList(RegistryBytesToText(bytes, type), addresses);
    m_pRmtConf = std::move(addresses);
  }
  platform::RegCloseKey(key);
}

// Writable stores rank before read-only ones, and within each rank the preferred store comes
// first. Example: the user store is preferred but read-only and the machine store is writable.
// Then primary is the machine store and secondary the user store, so Save writes where Load reads
// first.
void CFullConfiguration::ChooseStores(CMyRegistry** primary, CMyRegistry** secondary) const {
  CMyRegistry* preferred = m_bPreferUserStore ? m_pUserStore.get() : m_pMachineStore.get();
  CMyRegistry* other = m_bPreferUserStore ? m_pMachineStore.get() : m_pUserStore.get();
  CMyRegistry* first = nullptr;
  if (IsWritableStore(preferred)) {
    first = preferred;
  } else if (IsWritableStore(other)) {
    first = other;  // values are saved there, so they are read from there first
  } else if (IsUsable(preferred)) {
    first = preferred;
  } else if (IsUsable(other)) {
    first = other;
  }
  // The secondary is whichever store was not chosen, kept only when usable; with no primary there
  // is no secondary.
  CMyRegistry* second = first == preferred ? other : preferred;
  *primary = first;
  *secondary = first != nullptr && IsUsable(second) ? second : nullptr;
}

// Example: "a", NUL, "b", NUL, NUL, "c" yields a and b; the c after the empty string is dropped.
// An empty input adds nothing.
void CFullConfiguration::MultiStringToList(const std::string& multi, std::vector<std::string>& list) {
  size_t pos = 0;
  while (pos < multi.size()) {
    size_t end = multi.find('\0', pos);
    if (end == std::string::npos) {
      end = multi.size();  // the last string lacks its terminator
    }
    if (end == pos) {
      break;  // an empty string ends the list
    }
    list.push_back(multi.substr(pos, end - pos));
    pos = end + 1;
  }
}

DWORD CFullConfiguration::ReadDWORD(CMyRegistry* primary, CMyRegistry* secondary, const char* name,
                                    DWORD* out, DWORD defaultValue, HKEY policyKey) {
  DWORD result = defaultValue;
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof(value);
  // A policy value overrides both stores, but only as a four-byte REG_DWORD; any other policy
  // value is treated as absent.
  if (policyKey != nullptr &&
      platform::RegQueryValueEx(policyKey, name, &type, reinterpret_cast<BYTE*>(&value), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(value)) {
    result = value;
  } else {
    // Only the first store holding the name is read, even when its content is not a number. In
    // that case the default is used after a warning and the secondary is never consulted.
    for (CMyRegistry* store : {primary, secondary}) {
      if (store != nullptr && store->ValueExists(name)) {
        WarnIfUnreadable(store, name, defaultValue);
        result = store->GetProfileInt(name, static_cast<int>(defaultValue));
        break;
      }
    }
  }
  if (out != nullptr) {
    *out = result;
  }
  return result;
}

UINT CFullConfiguration::ReadString(CMyRegistry* primary, CMyRegistry* secondary, const char* name,
                                    std::string& out, UINT bufferBytes, const char* defaultValue,
                                    HKEY policyKey) {
  // A policy string is read whole, limited only by the 1 MiB cap, and wins over both stores.
  if (policyKey != nullptr) {
    DWORD type = REG_NONE;
    std::string bytes;
    if (QueryWholeValue(policyKey, name, &type, bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
      out = RegistryBytesToText(bytes, type);
      // Registry string data is UTF-16, two bytes per character with the terminator included, so
      // the returned size is the byte count rounded down to even.
      UINT characters = static_cast<UINT>(bytes.size() / 2);
      LogMessage(LOG_INFO, kLogModule, "Read %d characters from GPO for value <%s>",
                 static_cast<int>(characters), name);
      return characters * 2;
    }
  }
  // The byte size becomes a character count of at least 1, so even a zero buffer reads something.
  const UINT room = std::max<UINT>(bufferBytes / 2, 1);
  for (CMyRegistry* store : {primary, secondary}) {
    // As in ReadDWORD, the first store holding the name decides, even when its text is empty.
    if (store != nullptr && store->ValueExists(name)) {
      UINT characters = store->GetProfileString(name, defaultValue, out, room);
      return characters * 2;
    }
  }
  // When neither store holds the value, the default text is used (an empty one for nullptr) and
  // its UTF-16 size is reported, so an empty default returns 0.
  out = defaultValue != nullptr ? defaultValue : "";
  return static_cast<UINT>(platform::Utf16Length(out) * 2);
}

BOOL CFullConfiguration::ReadStringList(CMyRegistry* primary, CMyRegistry* secondary,
                                        const char* name, std::vector<std::string>* list,
                                        const char* defaultValue, HKEY policyKey) {
  if (list == nullptr) {
    return FALSE;
  }
  list->clear();
  std::string text;
  UINT bytes = ReadString(primary, secondary, name, text, kStringBufferBytes, defaultValue, policyKey);
  // 0 means nothing was read, for example an absent value with an empty default; the list then
  // stays empty.
  if (bytes == 0) {
    return FALSE;
  }
  UINT whole = bytes;
  // Reaching 2048 bytes means the 1024-character room was filled. Example: a stored value of 1500
  // characters first returns 2048. GetProfileStringLength then gives 1500, so whole becomes 3000
  // and the value is read again with room for 1500 characters.
  if (bytes >= kStringBufferBytes) {
    // The first buffer is full, so the text may have been cut: ask the store for the whole size.
    for (CMyRegistry* store : {primary, secondary}) {
      if (store != nullptr && store->ValueExists(name)) {
        whole = std::max(whole, store->GetProfileStringLength(name) * 2);
        break;
      }
    }
  }
  // A value longer than 1 MiB keeps the text of the first, cut read.
  if (whole > kStringBufferBytes && whole <= kMaxValueBytes) {
    // Too long for the first buffer: read again with room for all of it. Whatever the value holds
    // by then is cut to that room.
    ReadString(primary, secondary, name, text, whole, defaultValue, policyKey);
  }
  MultiStringToList(text, *list);
  if (!list->empty()) {
    LogMessage(LOG_INFO, kLogModule, "Read %d entries for value <%s>", static_cast<int>(list->size()),
               name);
  }
  // TRUE once something was read, even if the list ends up empty because the text starts with an
  // empty string.
  return TRUE;
}

BOOL CFullConfiguration::LoadMachineValues(CMyRegistry* machineStore, HKEY policyKey) {
  // Machine-only values come from the machine store alone, never from the user store; with an
  // unusable machine store every read gives its default.
  CMyRegistry* store = IsUsable(machineStore) ? machineStore : nullptr;
  auto dword = [&](const char* name, DWORD defaultValue) {
    return ReadDWORD(store, nullptr, name, nullptr, defaultValue, nullptr);
  };
  m_bAdminOnly = dword("AdminOnly", 0) == 1 ? TRUE : FALSE;
  m_nStartDelay = static_cast<int>(dword("StartDelay", 0));

  ReadStringList(store, nullptr, "BoundIPs", &m_lstBoundIPs, "", nullptr);
  if (m_lstBoundIPs.empty()) {
    m_lstBoundIPs.emplace_back();  // all addresses
  } else if (std::none_of(m_lstBoundIPs.begin(), m_lstBoundIPs.end(), [](const std::string& address) {
               // Listeners bind to the address without trailing white space.
               const auto end = address.find_last_not_of(" \t\r\n");
               return address.compare(0, end == std::string::npos ? 0 : end + 1, "127.0.0.1") == 0;
             })) {
    m_lstBoundIPs.emplace_back("127.0.0.1");
  }

  m_nTrashInterval = static_cast<int>(dword("TrashInterval", 1));
  // An out-of-range number falls back, with a warning, to the same default an absent value gets;
  // ConnIdleTimeout 0 becomes 60.
  m_nConnIdleTimeout = InRangeOr("ConnIdleTimeout", dword("ConnIdleTimeout", 60), 1, 86400, 60);
  m_nSpoolExtractLimit = InRangeOr("SpoolExtractLimit", dword("SpoolExtractLimit", 256), 1, 4096, 256);
  m_ConnInfo.m_nKeepAlive = static_cast<int>(dword("ConnKeepAlive", 60));
  m_nPacketSize = static_cast<int>(dword("PacketSize", 0));
  m_nDefPrintState = static_cast<int>(dword("DefPrintState", 1));
  // The in-process library has no mobile optimisation: its connections start with 0x00.
  m_bMobileOpt = GetClientBuild() != ClientBuild::InProcess && dword("MobileOpt", 0) != 0 ? TRUE : FALSE;
  m_nMaxCacheWorkerThreads = InRangeOr("MaxCacheWorkerThreads", dword("MaxCacheWorkerThreads", 10), 1, 100, 10);
  m_nPropertyRequestTimeout = InRangeOr("PropertyRequestTimeout", dword("PropertyRequestTimeout", 120), 2, 86400, 120);
  m_nJobMemoryLimit = InRangeOr("JobMemoryLimit", dword("JobMemoryLimit", 256), 1, 65536, 256);
  m_nMaxOpenDocuments = InRangeOr("MaxOpenDocuments", dword("MaxOpenDocuments", 32), 1, 1000, 32);
  m_bTryImpersonification = dword("TryImpersonification", 0) != 0 ? TRUE : FALSE;
  // Only bit 0 counts, and it can only switch the restriction on; a cleared bit leaves an earlier
  // TRUE in place.
  if (dword("RestrictGUI", 0) & 1u) {
    m_bRestrictGUI = TRUE;
  }
  // Unlike the other machine values, BlockProperties may come from the policy key, which then
  // replaces the store's list.
  ReadStringList(store, nullptr, "BlockProperties", &m_lstBlockProperties, "", policyKey);
  m_bCachePrinterIDs = dword("CachePrinterIDs", 0) != 0 ? TRUE : FALSE;
  return TRUE;
}

DWORD CFullConfiguration::ReadConnAuthKey(CMyRegistry* primary, CMyRegistry* secondary, BOOL* found) {
  *found = TRUE;
  // In each store the secret value is tried before a plain value of the same name. The first store
  // holding either one ends the search.
  for (CMyRegistry* store : {primary, secondary}) {
    if (store == nullptr) {
      continue;
    }
    DWORD key = 0;
    if (CSecretValues(SecretPathFor(store)).Read(kConnAuthKey, &key)) {
      return key;
    }
    if (store->ValueExists(kConnAuthKey)) {
      // A plain value that is not a number reads as 0 but still counts as found.
      return store->GetProfileInt(kConnAuthKey, 0);
    }
  }
  *found = FALSE;
  return 0;
}

// Per-user builds always use the user path; other builds follow the store preference alone.
std::string CFullConfiguration::GetConnAuthKeyPath() const {
  return CSecretValues::PathForStore(IsPerUserBuild() || m_bPreferUserStore ? STORE_USER : STORE_MACHINE);
}

BOOL CFullConfiguration::Load() {
  HKEY policyKey = nullptr;
  // The policy key is optional; when it cannot be opened, every value comes from the stores.
  if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, POLICY_KEY_PATH, KEY_READ, &policyKey) !=
      ERROR_SUCCESS) {
    policyKey = nullptr;
  }
  // For the log only: -1 for a missing store, otherwise 1 or 0 for the writable flag or the failed
  // flag.
  auto mark = [](const CMyRegistry* store, bool writable) {
    if (store == nullptr) {
      return -1;
    }
    return writable ? (store->IsWritable() ? 1 : 0) : (store->IsFailed() ? 1 : 0);
  };
  LogMessage(LOG_INFO, kLogModule,
             "Load: HKCU pref %i SaveList %i\r\n HKCU Err %i Writable %i\r\n HKLM Err %i Writable "
             "%i\r\n GPO %i",
             m_bPreferUserStore, m_bSetIDList, mark(m_pUserStore.get(), false),
             mark(m_pUserStore.get(), true), mark(m_pMachineStore.get(), false),
             mark(m_pMachineStore.get(), true), policyKey != nullptr ? 1 : 0);
  // Each return path below calls this, so the policy key is closed exactly once.
  auto closePolicy = [&policyKey] {
    if (policyKey != nullptr) {
      platform::RegCloseKey(policyKey);
      policyKey = nullptr;
    }
  };
  if (m_bNoRegistry) {
    closePolicy();
    return FALSE;
  }
  CMyRegistry* primary = nullptr;
  CMyRegistry* secondary = nullptr;
  ChooseStores(&primary, &secondary);
  // No usable store at all: m_bNoRegistry is set so that later Save calls stop at once too.
  if (primary == nullptr) {
    m_bNoRegistry = 1;
    closePolicy();
    return FALSE;
  }
  LogMessage(LOG_INFO, kLogModule, "Load: using first %s", StoreName(primary, m_pUserStore.get()));
  m_pModVer->Refresh();
  // Machine values come from the machine store whatever the preference, and are the only values
  // that see the policy key.
  LoadMachineValues(m_pMachineStore.get(), policyKey);

  // User-level values: primary first, secondary as fallback, and never the policy key.
  auto dword = [&](const char* name, DWORD defaultValue) {
    return ReadDWORD(primary, secondary, name, nullptr, defaultValue, nullptr);
  };
  auto text = [&](const char* name, const char* defaultValue) {
    std::string value;
    ReadString(primary, secondary, name, value, kStringBufferBytes, defaultValue, nullptr);
    // Keeps only the text before the first NUL, so a multi-string stored where one string is
    // expected yields its first string.
    return FirstString(value);
  };
  ConnSvcInfo& svc = m_ConnInfo.m_ConnSvc;
  m_nBillingID = static_cast<int>(dword("BillingID", 0));
  // Outside kFirstListenPort to kLastListenPort the default 4000 is used.
  m_nPort = InRangeOr("Port", dword("Port", 4000), kFirstListenPort, kLastListenPort, 4000);
  m_ConnInfo.m_nConnMode = static_cast<int>(dword("ConnMode", 0));
  // Connection-service mode clears the no-listen-restart flag, except in the per-user builds,
  // where the stored flag stands.
  if ((m_ConnInfo.m_nConnMode & MODE_CONNSVC) && !IsPerUserBuild()) {
    m_ConnInfo.m_nConnMode &= ~MODE_NOLISTENRESTART;
  }
  svc.m_nConnWait = dword("ConnWait", DEFAULT_CONN_WAIT);
  svc.m_strConnServer = text("ConnServer", "127.0.0.1");
  svc.m_nConnUID = dword("ConnUID", 0);
  // Per-user builds take the key from the user store only and record whether one was found; other
  // builds search primary then secondary and ignore a missing key.
  if (IsPerUserBuild()) {
    // The user's own key: the machine's is kept where only the service may read it.
    CMyRegistry* own = IsUsable(m_pUserStore.get()) ? m_pUserStore.get() : nullptr;
    BOOL found = FALSE;
    svc.m_nConnAuthKey = own != nullptr ? ReadConnAuthKey(own, nullptr, &found) : 0;
    m_bConnAuthKeyMissing = found ? FALSE : TRUE;
  } else {
    BOOL found = FALSE;
    svc.m_nConnAuthKey = ReadConnAuthKey(primary, secondary, &found);
  }
  svc.m_nConnPort = static_cast<DWORD>(InRangeOr("ConnPort", dword("ConnPort", DEFAULT_CONN_PORT), 1, 65535,
                                                 DEFAULT_CONN_PORT));
  m_bDefaultState = static_cast<int>(dword("DefaultState", 1));
  m_bUseWDefault = static_cast<int>(dword("UseWDefault", 1));
  m_nBandwidth = static_cast<int>(dword("Bandwidth", 0));
  // An empty value, or one made only of commas, yields no classes and so the default list. Blanks
  // between commas still give an empty entry and no fallback.
  m_lstPrinterClasses = SplitClasses(text("PrinterClasses", DEFAULT_PRINTER_CLASSES));
  if (m_lstPrinterClasses.empty()) {
    m_lstPrinterClasses = SplitClasses(DEFAULT_PRINTER_CLASSES);
  }
  m_strSelectedPrinter = text("SelectedPrinter", "");
  m_strCertName = text("CertName", "");
  if (IsPerUserBuild()) {
    // The ID of the virtual preview printer; never written by the client.
    m_nPreviewPrinter = static_cast<int>(dword("PreviewPrinter", 0));
    if (m_nPreviewPrinter != 0) LogMessage(LOG_INFO, kLogModule, "preview set");
  }
  m_bAppPrinter = dword("AppPrinter", 0) == 1 ? TRUE : FALSE;
  m_nNewID = static_cast<int>(dword("newID", 0));
  m_bSendProperties = dword("SendProperties", 1) != 0 ? TRUE : FALSE;
  // The desktop program's "PTSPort": kept, saved and carried with the settings, never read here.
  if (GetClientBuild() == ClientBuild::Desktop) m_strReserved = text("PTSPort", "");
  m_nCertStore = static_cast<int>(dword("CertStore", 0));
  m_strCustomMapperFile = text("CustomMapperFile", "");

  closePolicy();
  return TRUE;
}

BOOL CFullConfiguration::SaveMachineValues(CMyRegistry* machineStore) {
  // An unusable machine store is not an error here: nothing is written and the result is TRUE.
  if (!IsUsable(machineStore)) {
    return TRUE;  // nothing to keep the values in
  }
  // Each value is kept absent while it has its load default. AdminOnly is written as 1 only when
  // on. PacketSize and StartDelay are written only when non-zero, and ConnKeepAlive only when it
  // is not 60. The call stands before && ok, so one failed write does not skip the later ones.
  bool ok = SyncMachineValue(machineStore, "AdminOnly", m_bAdminOnly != FALSE, 1);
  ok = SyncMachineValue(machineStore, "PacketSize", m_nPacketSize != 0,
                        static_cast<DWORD>(m_nPacketSize)) && ok;
  ok = SyncMachineValue(machineStore, "StartDelay", m_nStartDelay != 0,
                        static_cast<DWORD>(m_nStartDelay)) && ok;
  ok = SyncMachineValue(machineStore, "ConnKeepAlive", m_ConnInfo.m_nKeepAlive != 60,
                        static_cast<DWORD>(m_ConnInfo.m_nKeepAlive)) && ok;
  return ok ? TRUE : FALSE;
}

BOOL CFullConfiguration::SaveConnAuthKey(CMyRegistry* target) {
  // The secret is written first; if that fails, the store is left untouched, including any plain
  // copy of the key.
  CSecretValues secrets(SecretPathFor(target));
  if (!secrets.Write(kConnAuthKey, m_ConnInfo.m_ConnSvc.m_nConnAuthKey)) {
    LogMessage(LOG_ERROR, kLogModule, "Could not store the connection-service key in %s",
               secrets.GetPath().c_str());
    return FALSE;
  }
  // In per-user builds only a key saved to the user store clears the missing flag, since Load
  // looks for it only there.
  if (target == m_pUserStore.get() || !IsPerUserBuild()) m_bConnAuthKeyMissing = FALSE;
  // No copy of the key stays in the store itself, where others may read it.
  if (target->ValueExists(kConnAuthKey) && !target->DeleteValue(kConnAuthKey)) {
    return FALSE;
  }
  return TRUE;
}

BOOL CFullConfiguration::Save() {
  if (m_bNoRegistry) {
    return FALSE;
  }
  // Machine values are saved before the target is chosen, so they are written even when the
  // user-level save later returns FALSE.
  bool ok = SaveMachineValues(m_pMachineStore.get()) != FALSE;

  CMyRegistry* target = nullptr;
  CMyRegistry* other = nullptr;
  ChooseStores(&target, &other);
  // ChooseStores may return a usable but read-only store, or none; either way nothing more is
  // written.
  if (!IsWritableStore(target)) {
    LogMessage(LOG_INFO, kLogModule, "Save: using none");
    return FALSE;
  }
  LogMessage(LOG_INFO, kLogModule, "Save: using %s", StoreName(target, m_pUserStore.get()));

  auto writeInt = [&](const char* name, DWORD value) {
    // Writes first and then folds the result into ok, so every value is attempted even after a
    // failure.
    ok = target->WriteProfileInt(name, value) != FALSE && ok;
  };
  // 0 is kept as the absence of the value, unless the other store holds one that would then be
  // read instead.
  auto writeOrDelete = [&](const char* name, DWORD value) {
    // Example: BillingID is 0 and the other store holds 5. Deleting here would make Load fall back
    // to 5, so 0 is written instead.
    if (value != 0 || (other != nullptr && other->ValueExists(name))) {
      writeInt(name, value);
    } else if (target->ValueExists(name)) {
      ok = target->DeleteValue(name) != FALSE && ok;
    }
  };
  writeInt("Port", static_cast<DWORD>(m_nPort));
  writeInt("DefaultState", static_cast<DWORD>(m_bDefaultState));
  writeInt("UseWDefault", static_cast<DWORD>(m_bUseWDefault));
  ok = target->WriteProfileString("SelectedPrinter", m_strSelectedPrinter.c_str()) != FALSE && ok;
  writeInt("SendProperties", m_bSendProperties ? 1 : 0);
  if (GetClientBuild() == ClientBuild::Desktop)
    ok = target->WriteProfileString("PTSPort", m_strReserved.c_str()) != FALSE && ok;
  writeOrDelete("BillingID", static_cast<DWORD>(m_nBillingID));
  writeOrDelete("Bandwidth", static_cast<DWORD>(m_nBandwidth));
  ok = m_ConnInfo.SaveToRegistry(target) != FALSE && ok;
  ok = SaveConnAuthKey(target) != FALSE && ok;
  std::string classes;
  // Joined with bare commas, which SplitClasses reads back. An empty list writes an empty text,
  // which the next Load replaces with the default classes.
  for (size_t i = 0; i < m_lstPrinterClasses.size(); ++i) {
    classes += (i == 0 ? "" : ",") + m_lstPrinterClasses[i];
  }
  ok = target->WriteProfileString("PrinterClasses", classes.c_str()) != FALSE && ok;
  if (!ok) {
    LogMessage(LOG_ERROR, kLogModule, "Save: writing the settings failed");
  }
  return ok ? TRUE : FALSE;
}

BOOL CFullConfiguration::IsDefPrintStateOn() const { return m_nDefPrintState == 1 ? TRUE : FALSE; }

// The mobile optimisation counts only in connection-service mode; outside it the stored flag is
// kept but reported as off.
BOOL CFullConfiguration::IsMobileOptActive() const {
  return (m_ConnInfo.m_nConnMode & MODE_CONNSVC) ? m_bMobileOpt : FALSE;
}

// m_nClientFlags follows IsMobileOptActive only when this is called again after the mode or the
// flag changes.
int CFullConfiguration::UpdateClientFlags() {
  m_nClientFlags = IsMobileOptActive() ? CLIENT_FLAG_MOBILE : 0;
  return m_nClientFlags;
}

BOOL CFullConfiguration::WriteDefPrintState(DWORD value, BOOL apply) {
  // The value lives in the machine store only, so without write access nothing changes and the
  // owner is not told.
  if (!IsWritableStore(m_pMachineStore.get())) {
    LogMessage(LOG_ERROR, kLogModule,
               "Could not write option to registry in HKLM. registry not accessible");
    return FALSE;
  }
  // Only the store changes; m_nDefPrintState keeps its loaded value until LoadMachineValues runs
  // again.
  BOOL result = m_pMachineStore->WriteProfileInt("DefPrintState", value);
  // With apply set, the owner enables or disables all printers according to value, whatever the
  // write returned; without an owner this is skipped.
  if (apply) {
    if (CConfigurationOwner* owner = GetOwner()) {
      owner->EnableAllPrinters(value != 0 ? TRUE : FALSE);
    }
  }
  return result;
}

// Only the machine store maps to the machine path; any other pointer, nullptr included, gives the
// user path.
std::string CFullConfiguration::SecretPathFor(const CMyRegistry* store) const {
  return CSecretValues::PathForStore(store == m_pMachineStore.get() ? STORE_MACHINE : STORE_USER);
}

DWORD CFullConfiguration::PackModuleVersion(const std::string& version) {
  unsigned parts[4] = {};
  if (!ParseVersionString(version, parts)) return 0;
  return (parts[0] & 0xFFu) << 24 | (parts[1] & 0xFFu) << 16 | (parts[2] & 0xFFFFu);
}

void CFullConfiguration::UpgradeRegistry(const std::function<void()>& deleteUserPrinterEntries) {
  // Both the user store and the module version are needed; without either, the marker stays as it
  // is and the check repeats at the next start.
  if (m_pUserStore == nullptr || !m_pUserStore->IsOpen()) {
    LogMessage(LOG_ERROR, kLogModule,
               "Client could not open HKCU registry! No registry upgrade performed, continue anyway...");
    return;
  }
  if (!m_pModVer) {
    LogMessage(LOG_ERROR, kLogModule, "no module version available! No registry upgrade performed, continue anyway...");
    return;
  }
  const DWORD stored = m_pUserStore->GetProfileInt("ClientVersion", 0);
  const DWORD current = PackModuleVersion(GetModuleVersionString(GetProgramModule(), nullptr));
  // An equal or newer marker means nothing to do, so the upgrade runs once per module version.
  if (stored >= current) return;
  // Settings of a version before 9.4: the machine's settings become the user's. The marker is
  // written only afterwards, so that a copy cut short is done again at the next start.
  if (stored <= 0x0903FFFF) {
    // The copy is skipped when the machine store is not open and writable or already prefers the
    // user store ("HKCU" is 1). The machine-only values are deleted from the user store either
    // way.
    if (m_pMachineStore != nullptr && m_pMachineStore->IsOpen() && m_pMachineStore->IsWritable() &&
        m_pMachineStore->GetProfileInt("HKCU", 0) != 1) {
      if (deleteUserPrinterEntries) deleteUserPrinterEntries();
      CopyHKLMRegistryToHKCU(m_pMachineStore.get(), m_pUserStore.get());
    }
    static const char* const kMachineOnly[] = {
        "RmtConf",        "HKCU",         "SetIDList",     "AdminOnly",      "StartDelay",
        "BoundIPs",       "TrashInterval", "ConnKeepAlive", "PacketSize",     "DefPrintState",
        "MobileOpt",      "WatchPrinters", "CachePrinterProperties", "MaxCacheWorkerThreads",
        "PropertyRequestTimeout", "TryImpersonification", "RestrictGUI", "BlockProperties",
        "DebugLevel",     "DebugFile",     "CachePrinterIDs"};
    // Deletes even names the user store does not hold; the results are not checked.
    for (const char* name : kMachineOnly) m_pUserStore->DeleteValue(name);
  }
  // Written for any older marker, so an upgrade between newer versions only updates the marker.
  if (!m_pUserStore->WriteProfileInt("ClientVersion", current))
    LogMessage(LOG_ERROR, kLogModule, "Could not write ClientVersion marker in HKCU");
  if (stored <= 0x0903FFFF) LogMessage(LOG_INFO, kLogModule, "Registry upgrade to version 9.4.0 finished");
}

void CFullConfiguration::CopyHKLMRegistryToHKCU(CMyRegistry* source, CMyRegistry* target) {
  if (source == nullptr || target == nullptr) {
    LogMessage(LOG_ERROR, kLogModule, "invalid parameters\tfor CopyHKLMRegistryToHKCU source: 0x%p  dest: 0x%p",
               static_cast<void*>(source), static_cast<void*>(target));
    return;
  }
  constexpr std::size_t kMaxNameLength = 0x4000;
  // A value that keeps growing while it is read is tried a few times, then left out.
  constexpr int kMaxRetries = 3;
  // Starts at 2048 bytes and grows to whatever size the enumeration reports; it never shrinks.
  std::vector<BYTE> data(2048, 0);
  int retries = 0;
  // index advances only after a value is copied or given up; a retry asks for the same index
  // again.
  for (DWORD index = 0;;) {
    std::string name;
    DWORD type = REG_NONE;
    // size is reset to the buffer size every round, since the enumeration overwrites it with the
    // needed or copied size.
    DWORD size = static_cast<DWORD>(data.size());
    const LONG result = source->MyRegEnumValue(index, &name, &type, data.data(), &size);
    if (result == ERROR_SUCCESS) {
      // A name of 0x4000 characters or more is not copied, but the enumeration still moves on.
      if (name.size() < kMaxNameLength) {
        const LONG written = target->MyRegSetValue(name.c_str(), type, data.data(), size);
        if (written != ERROR_SUCCESS)
          LogMessage(LOG_ERROR, kLogModule, "could not copy value <%s> to target registy, error 0x%x", name.c_str(),
                     static_cast<unsigned>(written));
      }
      ++index;
      retries = 0;
      continue;
    }
    if (result == ERROR_MORE_DATA) {
      // A value is given up after three retries, for example one that grows again before each
      // reread, and copying continues with the next index.
      if (name.size() >= kMaxNameLength || ++retries > kMaxRetries) {
        LogMessage(LOG_ERROR, kLogModule, "could not copy value <%s> to target registy, error 0x%x", name.c_str(),
                   static_cast<unsigned>(result));
        ++index;
        retries = 0;
        continue;
      }
      // The buffer grows only when the reported size is larger; otherwise the same buffer is tried
      // again and the attempt counts toward the limit.
      if (size > data.size()) data.assign(size, 0);
      continue;
    }
    // ERROR_NO_MORE_ITEMS is the normal end; any other error stops the copy, keeping what was
    // already copied.
    if (result != ERROR_NO_MORE_ITEMS)
      LogMessage(LOG_ERROR, kLogModule, "Stop copying registry because of unexpected error after MyRegEnumValue: 0x%x  ",
                 static_cast<unsigned>(result));
    break;
  }
}
