/*
 * Holds the configuration's logic outside the archive: a process-wide settings-GUI flag that
 * several methods branch on, copying another configuration, turning the connection-service option
 * into connection settings, building the connection status text and naming the current printer.
 * CopyFrom and SetSendProperties pass changes on to a CConfigurationOwner when one is set.
 */
#include "foundation/config/Configuration.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>

#include "foundation/log/DebugLog.h"
#include "foundation/text/StringTable.h"
#include "platform/print/SharedPrinterRead.h"
#include "platform/print/Spooler.h"

namespace {

constexpr const char* kLogModule = "Configuration";
constexpr UINT IDS_CONNECTED = 57671;
constexpr UINT IDS_NOT_CONNECTED = 57672;
constexpr size_t kMaxHostLength = 255;

// Process-wide, so every configuration sees the same mode; atomic, so reads and writes from
// different threads do not race.
std::atomic<BOOL> g_settingsGuiMode{FALSE};

// An unsigned 32-bit decimal number at `pos`; advances past it.
bool ParseNumber(const std::string& text, size_t& pos, DWORD& value) {
  // Digits are summed in 64 bits and checked after each one against 0xFFFFFFFF, so 4294967296
  // fails. With no digits the result is false and the value 0. Otherwise pos stops on the first
  // non-digit, as on ':' in "12:34".
  size_t start = pos;
  unsigned long long n = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    n = n * 10 + static_cast<unsigned>(text[pos] - '0');
    if (n > 0xFFFFFFFFull) {
      return false;
    }
    ++pos;
  }
  value = static_cast<DWORD>(n);
  return pos > start;
}

}  // namespace

// m_pModVer is made here, so the reader's ModVer step can dereference it without a check.
CConfiguration::CConfiguration() : m_pModVer(std::make_unique<CQVModVer>()) {}

CConfiguration::~CConfiguration() = default;

void CConfiguration::SetSettingsGuiMode(BOOL on) { g_settingsGuiMode = on ? TRUE : FALSE; }

BOOL CConfiguration::IsSettingsGuiMode() { return g_settingsGuiMode; }

void CConfiguration::CopyFrom(const CConfiguration& other) {
  if (&other == this) {
    return;
  }
  m_nVersion = other.m_nVersion;
  m_nClientFlags = other.m_nClientFlags;
  m_lstPrinterClasses = other.m_lstPrinterClasses;
  m_bAdminOnly = other.m_bAdminOnly;
  m_strSelectedPrinter = other.m_strSelectedPrinter;
  m_bDefaultState = other.m_bDefaultState;
  m_bUseWDefault = other.m_bUseWDefault;
  m_nTrashInterval = other.m_nTrashInterval;
  // "ConnIdleTimeout" and "SpoolExtractLimit" do not travel in the archive: a configuration read
  // from one carries only their defaults, and the values loaded here stay.
  m_nBandwidth = other.m_nBandwidth;
  m_nPort = other.m_nPort;
  m_nBillingID = other.m_nBillingID;
  m_nStartDelay = other.m_nStartDelay;
  m_nPacketSize = other.m_nPacketSize;
  m_bNoRegistry = other.m_bNoRegistry;
  m_nReserved = other.m_nReserved;
  m_strCertName = other.m_strCertName;
  m_strReserved = other.m_strReserved;
  m_nCertStore = other.m_nCertStore;
  m_ConnInfo = other.m_ConnInfo;
  m_strConnStatus = other.m_strConnStatus;

  if (m_pModVer == nullptr) {
    m_pModVer = std::make_unique<CQVModVer>();
  }
  if (other.m_pModVer != nullptr) {
    *m_pModVer = *other.m_pModVer;
  }
  // Goes through the setter, so the change is logged and the owner's caching is re-evaluated.
  SetSendProperties(other.m_bSendProperties);

  if (CConfigurationOwner* owner = m_pOwner) {
    // Empty when UseWDefault is set, which the owner takes for the system default.
    owner->SetDefaultPrinter(m_bUseWDefault == 0 ? m_strSelectedPrinter : std::string());
  }
}

void CConfiguration::SetSendProperties(BOOL send) {
  LogMessage(LOG_INFO, kLogModule, "Changing configuration for sending printer properties to %c.",
             send ? 'T' : 'F');
  m_bSendProperties = send;
  if (CConfigurationOwner* owner = m_pOwner) {
    owner->UpdateCachingEnabled();
  }
}

// In a settings GUI the answer depends on the remote's schema being above 2; otherwise it is TRUE.
BOOL CConfiguration::SupportsConnSvc() const {
  if (IsSettingsGuiMode()) {
    return m_nVersion > 2 ? TRUE : FALSE;
  }
  return TRUE;
}

void CConfiguration::ParseConnSvcOption(const char* option) {
  if (option == nullptr) {
    return;
  }
  const std::string text(option);
  size_t pos = 0;
  DWORD uid = 0;
  DWORD key = 0;
  // For example, "12:34@host:5000" gives ID 12, key 34, host "host" and port 5000. Without
  // ":<port>", or with non-digits after the colon, DEFAULT_CONN_PORT stays; a port of 0 or above
  // 65535 rejects the whole option.
  DWORD port = DEFAULT_CONN_PORT;
  if (!ParseNumber(text, pos, uid) || pos >= text.size() || text[pos++] != ':' ||
      !ParseNumber(text, pos, key) || pos >= text.size() || text[pos++] != '@') {
    return;
  }
  // The host runs to the next colon or to the end. Nothing is stored until every part has passed,
  // so a rejected option changes nothing.
  size_t hostEnd = text.find(':', pos);
  std::string host = text.substr(pos, hostEnd == std::string::npos ? std::string::npos : hostEnd - pos);
  if (host.empty() || host.size() > kMaxHostLength) {
    return;
  }
  if (hostEnd != std::string::npos) {
    size_t portPos = hostEnd + 1;
    DWORD parsed = 0;
    if (ParseNumber(text, portPos, parsed)) {
      if (parsed == 0 || parsed > 65535) {
        return;  // no such port
      }
      port = parsed;
    }
  }
  m_ConnInfo.m_ConnSvc.m_strConnServer = host;
  m_ConnInfo.m_ConnSvc.m_nConnUID = uid;
  m_ConnInfo.m_ConnSvc.m_nConnAuthKey = key;
  m_ConnInfo.m_ConnSvc.m_nConnPort = port;
  m_ConnInfo.m_nConnMode = MODE_CONNSVC;
}

// A settings GUI shows the text it received. Otherwise the text is built here: empty unless the
// mode includes MODE_CONNSVC, then either the not-connected text or "<connected text> host:port
// uid:**** ".
void CConfiguration::GetConnStatusText(std::string& out, BOOL connected) const {
  if (IsSettingsGuiMode()) {
    out = m_strConnStatus;
    return;
  }
  if ((m_ConnInfo.m_nConnMode & MODE_CONNSVC) == 0) {
    out.clear();
    return;
  }
  if (!connected) {
    out = LoadResString(IDS_NOT_CONNECTED);
    return;
  }
  const ConnSvcInfo& svc = m_ConnInfo.m_ConnSvc;
  out = LoadResString(IDS_CONNECTED) + " " + svc.m_strConnServer + ":" +
        std::to_string(static_cast<int>(svc.m_nConnPort)) + " " +
        std::to_string(static_cast<int>(svc.m_nConnUID)) + ":**** ";
}

// Only the system-default case asks the spooler; a selected name is copied even when empty.
bool CurrentPrinterChoice::Resolve(platform::Spooler& spooler, std::string& name) const {
  if (!systemDefault) {
    name = selected;
    return true;
  }
  // Inside a shared read the answer that was read ahead of a lock is taken.
  return platform::SharedPrinterRead::GetSystemDefaultPrinter(spooler, name);
}

std::string CurrentPrinterChoice::Resolve(platform::Spooler& spooler) const {
  std::string name;
  Resolve(spooler, name);
  return name;
}

// Reads only members, so it does not ask the spooler; the printer name can be resolved later,
// outside the lock.
CurrentPrinterChoice CConfiguration::GetCurrentPrinterChoice() const {
  // Following the system default printer, or the one selected.
  CurrentPrinterChoice choice;
  choice.systemDefault = m_bUseWDefault != 0;
  if (!choice.systemDefault) {
    choice.selected = m_strSelectedPrinter;
  }
  return choice;
}

BOOL CConfiguration::GetCurrentPrinterName(platform::Spooler& spooler, std::string& name) const {
  return GetCurrentPrinterChoice().Resolve(spooler, name) ? TRUE : FALSE;
}
