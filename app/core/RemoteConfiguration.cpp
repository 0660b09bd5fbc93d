#include "app/core/RemoteConfiguration.h"

#include <mutex>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "foundation/log/DebugLog.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationArchive.h"
#include "jobs/remoteconfig/PrinterChangeText.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterList.h"
#include "printers/list/PrinterListArchive.h"

namespace {

constexpr const char* kModule = "Proto";
// The main window's state while the gateway connection is logged in.
constexpr int kStateConnected = 1;

}  // namespace

std::string CRemoteConfiguration::StoreConfiguration() {
  std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
  CFullConfiguration* config = m_core.GetConfiguration();
  if (config == nullptr) return std::string();
  CPrinterListArchive printers(m_core.GetPrinterList());
  const CQuorWnd* window = m_core.GetMainWindow();
  const BOOL connected = window != nullptr && window->GetState() == kStateConnected ? TRUE : FALSE;
  CArchive out;
  config->Store(out, CConfigurationArchiveContext{&printers, nullptr, connected});
  return out.Bytes();
}

IRemoteConfigHost::ApplyOutcome CRemoteConfiguration::ApplyConfiguration(std::string_view bytes) {
  ApplyOutcome outcome;
  std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
  CFullConfiguration* live = m_core.GetConfiguration();
  CPrinterList* list = m_core.GetPrinterList();
  if (live == nullptr || list == nullptr) {
    outcome.status = ApplyStatus::Refused;
    outcome.error = "the client has no configuration or printer list to change";
    return outcome;
  }
  CArchive in(bytes);
  CPrinterListArchive printers(list);
  std::unique_ptr<CConfiguration> received = CConfiguration::Load(in, CConfigurationArchiveContext{&printers, live, FALSE});
  if (!received) {
    outcome.status = in.GetError() == CArchive::Error::Truncated ? ApplyStatus::Incomplete : ApplyStatus::Refused;
    outcome.error = in.GetErrorText();
    return outcome;
  }
  const int oldPort = live->m_nPort;
  const CQVConnInfo oldConn = live->m_ConnInfo;
  live->CopyFrom(*received);
  printers.Apply();
  list->RestartCachingAndObservation(TRUE);
  const BOOL saved = live->Save() && list->Save();
  LogMessage(LOG_INFO, kModule, "Configuration with %lu printers applied%s", static_cast<unsigned long>(printers.Records().size()),
             saved ? " and saved" : "; saving it failed");
  outcome.status = ApplyStatus::Applied;
  outcome.result = saved ? 1 : 0;
  const bool portChanged = live->m_nPort != oldPort;
  const bool connChanged = live->m_ConnInfo.IsDifferent(oldConn) != FALSE;
  if (portChanged || connChanged) {
    CQvnclntAppImp& core = m_core;
    outcome.afterReply = [&core, portChanged, connChanged] {
      if (portChanged) core.RestartListeners(FALSE);
      if (connChanged) core.SetConnectionMode(TRUE);
    };
  }
  return outcome;
}

std::string CRemoteConfiguration::RereadPrinterConf(DWORD parameter, DWORD protoId) {
  std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
  LogMessage(LOG_INFO, kModule, "Reloading printer list... (Proto 0x%x)", protoId);
  CPrinterList* list = m_core.GetPrinterList();
  if ((parameter & 1) != 0 || list == nullptr) {
    LogMessage(LOG_INFO, kModule, "Reloading printer list finished. (Proto 0x%x)", protoId);
    return platform::Utf8ToUtf16LeBytes("\n", false);
  }
  std::vector<CPrinterInfo> added;
  std::vector<CPrinterInfo> removed;
  if ((parameter & 2) == 0) list->ReloadPrinterList(added, removed);
  std::vector<CPrinterInfo> listed;
  {
    CPrinterListLock listLock(*list);
    for (const auto& [id, record] : listLock.Printers()) listed.push_back(*record);
  }
  const std::string text = BuildPrinterChangeText(removed, listed, added);
  if (CQuorWnd* window = m_core.GetMainWindow()) QvPostMessage(window->GetSafeHwnd(), WM_REBUILD_CONFIG_SHEET, 0, 0);
  LogMessage(LOG_INFO, kModule, "Reload of printer list finished. (Proto 0x%x)", protoId);
  return platform::Utf8ToUtf16LeBytes(text, false);
}
