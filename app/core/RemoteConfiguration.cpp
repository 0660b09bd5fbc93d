#include "app/core/RemoteConfiguration.h"

#include <mutex>
#include <optional>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "foundation/log/DebugLog.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationArchive.h"
#include "foundation/archive/ConfigurationReader.h"
#include "jobs/remoteconfig/PrinterChangeText.h"
#include "platform/print/SharedPrinterRead.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterList.h"
#include "printers/list/PrinterListArchive.h"

namespace {

constexpr const char* kModule = "Proto";
// The main window's state while the gateway connection is logged in.
constexpr int kStateConnected = 1;

// The archive of one command 241, read on as its bytes arrive without any lock held; the items
// that an older writer leaves out come from the live configuration as it was when the command
// came.
class CUpload : public IConfigurationUpload {
 public:
  CUpload(CRemoteConfiguration& host, CPrinterList* list, const CFullConfiguration& live)
      : m_host(host), m_printers(list), m_reader(CConfigurationArchiveContext{&m_printers, &m_own, FALSE}) {
    m_own.m_ConnInfo = live.m_ConnInfo;
    m_own.m_strCertName = live.m_strCertName;
    m_own.m_strReserved = live.m_strReserved;
    m_own.m_nCertStore = live.m_nCertStore;
  }

  IRemoteConfigHost::ApplyOutcome Read(std::string_view bytes) override {
    IRemoteConfigHost::ApplyOutcome outcome;
    m_archive.Extend(bytes);
    switch (m_reader.Read(m_archive)) {
      case CConfigurationReader::Status::Incomplete:
        return outcome;
      case CConfigurationReader::Status::Refused:
        outcome.status = IRemoteConfigHost::ApplyStatus::Refused;
        outcome.error = m_archive.GetErrorText();
        return outcome;
      case CConfigurationReader::Status::Done:
        break;
    }
    const std::unique_ptr<CConfiguration> received = m_reader.Take();
    LogMessage(LOG_INFO, kModule, "Configuration of %lu bytes read whole", static_cast<unsigned long>(bytes.size()));
    return m_host.Apply(*received, m_printers);
  }

 private:
  CRemoteConfiguration& m_host;
  CConfiguration m_own;
  CPrinterListArchive m_printers;
  CArchive m_archive{std::string_view()};
  CConfigurationReader m_reader;
};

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

std::unique_ptr<IConfigurationUpload> CRemoteConfiguration::ReceiveConfiguration() {
  std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
  const CFullConfiguration* live = m_core.GetConfiguration();
  if (live == nullptr) return nullptr;
  return std::make_unique<CUpload>(*this, m_core.GetPrinterList(), *live);
}

IRemoteConfigHost::ApplyOutcome CRemoteConfiguration::Apply(const CConfiguration& received,
                                                            CPrinterListArchive& printers) {
  ApplyOutcome outcome;
  // The printer list's default printer and the restart of its observation ask the print system:
  // that is done here, before the configuration lock, so that no reader of the configuration
  // waits for a print system that is slow to answer.
  platform::SharedPrinterRead answers(m_core.GetSpooler());
  if (CPrinterList* list = m_core.GetPrinterList()) list->ReadAhead(answers, CPrinterList::PrintSystemWork::Start);
  // Property caching that the received settings switch on asks for the current printer too.
  answers.ReadAhead(false, received.m_bSendProperties != 0);
  std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
  CFullConfiguration* live = m_core.GetConfiguration();
  CPrinterList* list = m_core.GetPrinterList();
  if (live == nullptr || list == nullptr) {
    outcome.status = ApplyStatus::Refused;
    outcome.error = "the client has no configuration or printer list to change";
    return outcome;
  }
  const int oldPort = live->m_nPort;
  const CQVConnInfo oldConn = live->m_ConnInfo;
  // A new port is taken only once the client listens on it: otherwise nothing is applied, the
  // old listeners go on serving, and the sender learns that nothing was saved.
  if (received.m_nPort != oldPort) {
    const LONG error = m_core.MoveListeners(static_cast<DWORD>(received.m_nPort));
    if (error != 0) {
      LogMessage(LOG_ERROR, kModule,
                 "Configuration not applied: the client cannot listen on the new port %d and stays on %d: %s",
                 received.m_nPort, oldPort, CQvnclntAppImp::ListenFailureText(error).c_str());
      outcome.status = ApplyStatus::Applied;
      outcome.result = 0;
      return outcome;
    }
  }
  // The received printers and default printer move the revision once.
  std::optional<CPrinterList::RevisionHold> hold(std::in_place, *list);
  live->CopyFrom(received);
  printers.Apply();
  hold.reset();
  list->RestartCachingAndObservation(TRUE);
  const BOOL saved = live->Save() && list->Save();
  LogMessage(LOG_INFO, kModule, "Configuration with %lu printers applied%s", static_cast<unsigned long>(printers.Records().size()),
             saved ? " and saved" : "; saving it failed");
  outcome.status = ApplyStatus::Applied;
  outcome.result = saved ? 1 : 0;
  if (live->m_ConnInfo.IsDifferent(oldConn) != FALSE) {
    CQvnclntAppImp& core = m_core;
    outcome.afterReply = [&core] { core.SetConnectionMode(TRUE); };
  }
  return outcome;
}

CRemoteConfiguration::RereadOutcome CRemoteConfiguration::RereadPrinterConf(DWORD parameter, DWORD protoId) {
  // No lock is held around the reload: the list takes the configuration's lock and its own for
  // the rebuild alone, after it read the print system, and waits for its cache workers (which
  // may wait for the print system) without them.
  RereadOutcome outcome;
  CPrinterList* list = m_core.GetPrinterList();
  LogMessage(LOG_INFO, kModule, "Reloading printer list... (Proto 0x%x)", protoId);
  if ((parameter & 1) != 0 || list == nullptr) {
    LogMessage(LOG_INFO, kModule, "Reloading printer list finished. (Proto 0x%x)", protoId);
    outcome.text = platform::Utf8ToUtf16LeBytes("\n", false);
    return outcome;
  }
  std::vector<CPrinterInfo> added;
  std::vector<CPrinterInfo> removed;
  // A reload that could not read the print system keeps the list: its printers are reported as
  // they were, and an open sheet is not made again for nothing.
  bool reloaded = true;
  std::string failure;
  if ((parameter & 2) == 0 && !list->ReloadPrinterList(added, removed)) {
    reloaded = false;
    failure = m_core.GetSpooler().LastFailureText();
    LogMessage(LOG_ERROR, kModule,
               "Reloading printer list failed: the printers are kept as they were. (Proto 0x%x): %s", protoId,
               failure.c_str());
  }
  std::vector<CPrinterInfo> listed;
  {
    CPrinterListLock listLock(*list);
    for (const auto& [id, record] : listLock.Printers()) listed.push_back(*record);
  }
  const bool reportFailure = !reloaded && (parameter & REREAD_REPORT_FAILURE) != 0;
  outcome.text = platform::Utf8ToUtf16LeBytes(
      BuildPrinterChangeText(removed, listed, added, reportFailure ? &failure : nullptr), false);
  if (reloaded) {
    // The main window belongs to the connections' thread: it is asked for there.
    CQvnclntAppImp& core = m_core;
    outcome.afterReply = [&core] {
      if (CQuorWnd* window = core.GetMainWindow()) QvPostMessage(window->GetSafeHwnd(), WM_REBUILD_CONFIG_SHEET, 0, 0);
    };
  }
  LogMessage(LOG_INFO, kModule, "Reload of printer list finished. (Proto 0x%x)", protoId);
  return outcome;
}
