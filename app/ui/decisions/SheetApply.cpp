#include "app/ui/decisions/SheetApply.h"

#include <vector>

#include "app/ui/decisions/BoxRule.h"
#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/decisions/ClassRules.h"
#include "app/ui/decisions/NumberExchange.h"
#include "app/ui/decisions/ServerAddress.h"
#include "foundation/config/Configuration.h"
#include "foundation/log/DebugLog.h"
#include "foundation/text/StringTable.h"
#include "platform/text/WinTypes.h"

namespace {

constexpr const char* kLogModule = "Settings";
constexpr long long kMaxSecretNumber = 0x7FFFFFFF;
// The texts of a port the client cannot listen on.
constexpr UINT kPortOccupiedText = 13;
constexpr UINT kSocketInitFailedText = 14;

// The numbers of the pages once every field converted and is in range.
struct CheckedNumbers {
  long long bandwidthKbit = 0;
  long long port = 0;
  long long connPort = 0;
  long long clientId = 0;
  long long authKey = 0;
  long long keepAlive = 0;
  long long retry = 0;
};

class FieldReader {
 public:
  FieldReader(ISheetBoxes& boxes, UINT page) : m_boxes(boxes), m_page(page) {}

  // Reads one field; on failure shows the prompt and gives the fault that focuses the field.
  std::optional<SheetFault> Read(const std::string& text, const NumberField& field, UINT control, long long& out) {
    const NumberRead read = ReadNumberField(text, field);
    if (!read.ok) {
      // Never the text itself: the authentication key is a secret.
      LogMessage(LOG_INFO, kLogModule, "Settings field %u of page %u refused: %s", control, m_page,
                 read.prompt.c_str());
      ConfigMessageBox(m_boxes, read.prompt, read.boxType);
      return SheetFault{m_page, control, std::nullopt, false};
    }
    out = read.value;
    return std::nullopt;
  }

 private:
  ISheetBoxes& m_boxes;
  UINT m_page;
};

const NumberField kUnsigned{false, std::nullopt, std::nullopt};
const NumberField kPortField{true, kFirstListenPort, kLastListenPort};
const NumberField kConnPortField{false, 1, 65535};
const NumberField kSecretField{false, 0, kMaxSecretNumber};

std::optional<SheetFault> CheckConnSvc(const ConnSvcValues& page, SheetServices& services, CheckedNumbers& out) {
  FieldReader reader(services.boxes, IDD_CONNSVC);
  struct Field {
    const std::string& text;
    const NumberField& spec;
    UINT control;
    long long& out;
  };
  const Field fields[] = {
      {page.portText, kConnPortField, 1077, out.connPort},
      {page.clientIdText, kSecretField, 1080, out.clientId},
      {page.keepAliveText, kSecretField, 1078, out.keepAlive},
      {page.authKeyText, kSecretField, 1027, out.authKey},
      {page.retryText, kSecretField, 1079, out.retry},
  };
  for (const Field& field : fields) {
    if (auto fault = reader.Read(field.text, field.spec, field.control, field.out)) {
      return fault;
    }
  }
  if (page.serverModified) {
    const int error = CheckServerAddress(page.server);
    if (error != 0) {
      LogMessage(LOG_INFO, kLogModule, "Connection server address \"%s\" refused (%d)", page.server.c_str(), error);
      services.boxes.Show(LoadResString(IDS_INVALID_ADDRESS), nullptr, MB_OK, IDOK, false);
      return SheetFault{IDD_CONNSVC, 1103, std::nullopt, true};
    }
  }
  return std::nullopt;
}

std::optional<SheetFault> CheckAdvanced(const AdvancedValues& page, SheetServices& services, int currentPort,
                                        CheckedNumbers& out) {
  FieldReader reader(services.boxes, IDD_ADVANCED);
  if (auto fault = reader.Read(page.bandwidthText, kUnsigned, 1041, out.bandwidthKbit)) {
    return fault;
  }
  if (auto fault = reader.Read(page.portText, kPortField, 1004, out.port)) {
    return fault;
  }
  if (!page.bandwidthOn) {
    out.bandwidthKbit = 0;
  } else if (out.bandwidthKbit == 0 || out.bandwidthKbit > kMaxBandwidthKbit) {
    ShowBandwidthRangeError(services.boxes);
    return SheetFault{IDD_ADVANCED, 1041, std::string("0"), false};
  }
  if (out.port != currentPort && (out.port < kFirstListenPort || out.port > kLastListenPort)) {
    return SheetFault{IDD_ADVANCED, 1004, FormatNumberField(currentPort, true), false};
  }
  return std::nullopt;
}

// Writes the checked pages into the configuration (its lock held); the connection changes they
// ask for are collected in `connectionModes`.
void ApplyCheckedPages(const SheetValues& values, SheetServices& services, const CheckedNumbers& numbers,
                       bool connSvcPage, bool restricted, std::vector<BOOL>& connectionModes) {
  const SheetVariant variant = services.core.Variant();
  const bool library = variant.build == UiBuild::Library;
  CConfiguration& config = services.config.Values();
  const int noted = services.printers.GetSettingRevision();
  if (values.setup.initialised) {
    config.m_strSelectedPrinter = values.setup.selectedPrinter;
    config.m_bUseWDefault = values.setup.useWDefault ? 1 : 0;
    const int defaultState = values.setup.defaultState ? 1 : 0;
    if (defaultState != config.m_bDefaultState) {
      config.m_bDefaultState = defaultState;
      services.printers.IncrementRevisionIfUnchanged(noted);
    }
    services.printers.SetDefaultPrinter(config.m_bUseWDefault ? std::string() : config.m_strSelectedPrinter);
  }
  if (restricted) {
    return;
  }

  if (values.assignment.initialised) {
    const BOOL before = config.m_bSendProperties;
    config.SetSendProperties(values.assignment.sendProperties ? TRUE : FALSE);
    if (!before && values.assignment.sendProperties) {
      services.printers.IncrementRevisionIfUnchanged(noted);
    }
    for (const CPrinterInfo& record : values.assignment.printers) {
      services.printers.SetPrinterInfo(record);
    }
  }
  CSheetClasses classes;
  for (const std::string& typed : values.typedClasses) {
    classes.AddTyped(typed);
  }
  classes.Commit(config.m_lstPrinterClasses);

  bool connSettingsDiffer = false;
  if (connSvcPage) {
    CQVConnInfo edited = config.m_ConnInfo;
    edited.m_ConnSvc.m_nConnUID = static_cast<DWORD>(numbers.clientId);
    edited.m_ConnSvc.m_nConnAuthKey = static_cast<DWORD>(numbers.authKey);
    edited.m_ConnSvc.m_nConnPort = static_cast<DWORD>(numbers.connPort);
    edited.m_ConnSvc.m_nConnWait = static_cast<DWORD>(numbers.retry);
    edited.m_ConnSvc.m_strConnServer = values.connSvc->server;
    edited.m_nKeepAlive = static_cast<int>(numbers.keepAlive);
    // Compared as connection-service settings: the mode bits alone make no difference here.
    CQVConnInfo current = config.m_ConnInfo;
    current.m_nConnMode = MODE_CONNSVC;
    edited.m_nConnMode = MODE_CONNSVC;
    connSettingsDiffer = current.IsDifferent(edited) != FALSE;
    edited.m_nConnMode = config.m_ConnInfo.m_nConnMode;
    config.m_ConnInfo = edited;
  }

  bool skipConnRestart = false;
  if (values.advanced.initialised) {
    config.m_nBandwidth = static_cast<int>(numbers.bandwidthKbit * 1000);
    // The listeners have moved to a new port already (ApplySheet).
    config.m_nPort = static_cast<int>(numbers.port);
    if (variant.guiMode) {
      services.core.SetRemoteSettingsPort(config.m_nPort);
    }
    if (library) {
      // The library has no listeners and no connection service.
      return;
    }
    int& mode = config.m_ConnInfo.m_nConnMode;
    if (values.advanced.useConnSvc && (mode & MODE_CONNSVC) == 0) {
      mode |= MODE_CONNSVC;
      if (!variant.SettingsTool()) {
        connectionModes.push_back(TRUE);
        skipConnRestart = true;
      }
    } else if (!values.advanced.useConnSvc && (mode & MODE_CONNSVC) != 0) {
      mode &= ~(MODE_NOLISTENRESTART | MODE_CONNSVC);
      if (!variant.SettingsTool()) {
        connectionModes.push_back(FALSE);
      }
    }
  }
  if (connSettingsDiffer && !skipConnRestart && !library && !variant.SettingsTool()) {
    connectionModes.push_back(FALSE);
  }
}

// The client listens on `port` from now on, or stays where it is (the core logs why) and the user
// is told.
std::optional<SheetFault> MoveListeners(SheetServices& services, long long port) {
  const LONG error = services.core.MoveListeners(static_cast<int>(port));
  if (error == 0) {
    return std::nullopt;
  }
  // The language module's text is filled in, never used as a format.
  const std::string text = error == WSAEADDRINUSE
                               ? SubstitutePlaceholder(LoadResString(kPortOccupiedText), "%lu", std::to_string(port))
                               : LoadResString(kSocketInitFailedText) + " (" + std::to_string(port) + ")";
  services.boxes.Show(text, nullptr, MB_ICONERROR, IDOK, false);
  return SheetFault{IDD_ADVANCED, 1004, std::nullopt, true};
}

}  // namespace

std::optional<SheetFault> ApplySheet(const SheetValues& values, SheetServices& services) {
  const SheetVariant variant = services.core.Variant();
  const bool library = variant.build == UiBuild::Library;
  const bool restricted = services.RestrictedUser();
  int currentPort = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(services.config.Lock());
    currentPort = services.config.Values().m_nPort;
  }

  // Read and check every page that will be applied; nothing changes before all pass. No lock is
  // held while a box is open: the client's jobs go on meanwhile.
  CheckedNumbers numbers;
  const bool connSvcPage = !library && values.connSvc && values.connSvc->initialised;
  if (!restricted) {
    if (connSvcPage) {
      if (auto fault = CheckConnSvc(*values.connSvc, services, numbers)) {
        return fault;
      }
    }
    if (values.advanced.initialised) {
      if (auto fault = CheckAdvanced(values.advanced, services, currentPort, numbers)) {
        return fault;
      }
      // A new port is taken only once the client listens on it; until then the old listeners serve.
      if (!library && !variant.SettingsTool() && numbers.port != currentPort && services.core.HasListeners()) {
        if (auto fault = MoveListeners(services, numbers.port)) {
          return fault;
        }
      }
    }
  }

  // The connection changes the new settings ask for, made once the lock is released (they may
  // show boxes): the skip-restart flag of each.
  std::vector<BOOL> connectionModes;
  {
    // The printer list's default printer may be the print system's: asked before the lock.
    const auto answers = values.setup.initialised ? services.printers.ReadAhead() : nullptr;
    std::lock_guard<std::recursive_mutex> lock(services.config.Lock());
    // One OK moves the revision once, whatever it changed.
    services.printers.HoldRevision(TRUE);
    ApplyCheckedPages(values, services, numbers, connSvcPage, restricted, connectionModes);
    services.printers.HoldRevision(FALSE);
  }
  for (const BOOL skipRestart : connectionModes) {
    services.core.SetConnectionMode(skipRestart);
  }
  return std::nullopt;
}
