#include "app/core/QvnclntAppImp.h"

#include <algorithm>
#include <thread>

#include "app/service/ConsoleMessage.h"
#include "app/service/ServiceInstaller.h"
#include "app/core/ClientTexts.h"
#include "app/core/QuorWnd.h"
#include "app/core/RemoteConfiguration.h"
#include "foundation/modules/ClientBuild.h"
#include "foundation/log/DebugLog.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/modules/QVModVer.h"
#include "foundation/text/StringTable.h"
#include "jobs/replies/AsyncPropertyRequest.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/output/LeftHeldJobs.h"
#include "jobs/replies/PrinterListSource.h"
#include "jobs/replies/PropertyRequestSlot.h"
#include "jobs/protocol/Proto.h"
#include "jobs/tls/QVClntSSL.h"
#include "jobs/transport/DataSocket.h"
#include "printers/list/PrinterInfo.h"
#include "printers/list/PrinterList.h"
#include "printers/list/PrinterSettingIter.h"
#include "platform/loop/MessageLoop.h"
#include "platform/print/CupsSpooler.h"
#include "platform/print/SchedulerAbandon.h"
#include "platform/print/SchedulerLimits.h"
#include "printers/properties/PrinterProperty.h"
#include "printers/tickets/PrintTicketDll.h"
#include "platform/loop/MessageLoop.h"
#include "platform/print/Spooler.h"
#include "platform/system/File.h"
#include "platform/system/ProcessInfo.h"

namespace {

constexpr std::size_t kMaxTempFiles = 50;

std::string TrimRight(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// An address written as digits and dots: one that the machine may simply not have yet. A name
// that does not resolve is a mistake in the settings instead.
bool IsIPv4Literal(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

}  // namespace

BOOL IsCurrentUserAdmin() { return platform::IsSuperUser() ? TRUE : FALSE; }

CQvnclntAppImp::CQvnclntAppImp(platform::Spooler* spooler)
    : m_pOwnSpooler(spooler ? nullptr : std::make_unique<platform::CupsSpooler>(HeldJobProgram(GetClientBuild()))),
      m_spooler(spooler ? *spooler : *m_pOwnSpooler) {}

CQvnclntAppImp::~CQvnclntAppImp() {
  // A core that goes without its shut-down (a start that failed) unloads its renderer too: the
  // version record must not name the module any more.
  CQVModVer::ForgetRendererModule(m_viewHandler.GetModuleHandle());
  if (m_pStatusReads) m_pStatusReads->Stop(m_shutdownDeadline);
  // A read still asking the print system reads the configuration: it ends first, and so does a
  // reload of the printer list.
  m_printSystemReads.Stop(std::chrono::milliseconds::max());
  m_printerListReloads.Stop(std::chrono::milliseconds::max());
  if (m_pPropertySource) m_pPropertySource->Detach();  // waits for entries still being built
  if (m_pPrinterList) m_pPrinterList->Shutdown(TRUE);
  CloseSockets();
  // Documents still being written refer to the printer list and the configuration.
  m_documentWorkers.StopAll(m_shutdownDeadline);
  if (m_pConfig) m_pConfig->SetOwner(nullptr);
  m_commands.SetReplyEnvironment(ReplyEnvironment{});
  m_commands.SetRemoteConfigHost(nullptr);
  m_context.printers = nullptr;
  m_pPrinterSource.reset();
  if (m_pPrinterList) m_pPrinterList->SetConfigChangeNotifier(nullptr);
  m_pNotifier.reset();
  m_pPrinterList.reset();
  m_pPrinterListConfig.reset();
  m_pConfig.reset();
}

BOOL CQvnclntAppImp::InitDefault() { return Init(); }

BOOL CQvnclntAppImp::Init() {
  if (m_bClearCache) {
    using Clearing = CPrinterList::CacheClearing;
    const Clearing result = CPrinterList::ClearCachedPrinterIDs(m_spooler, 0);
    m_bCacheCleared = result == Clearing::Cleared;
    if (result == Clearing::Cleared) {
      LogMessage(LOG_INFO, "QvnClnt", "The cached printer IDs were cleared.");
    } else if (result == Clearing::NotWritten) {
      LogMessage(LOG_ERROR, "QvnClnt", "ClearCachedPrinterIDs was not successful.");
      ConsoleMessage("Could not write configuration.", "Quorvane Client", MB_ICONERROR, m_bQuiet);
    } else {
      // Nothing was written, so nothing failed to be: the cause is the reading.
      LogMessage(LOG_ERROR, "QvnClnt", "ClearCachedPrinterIDs was not successful: %s; nothing was cleared",
                 result == Clearing::PrintSystemUnread
                     ? "the print system's printers could not be read, and an ID is cleared only for a printer "
                       "the print system no longer has"
                     : "the printer entries of the settings store could not be read");
    }
    return FALSE;  // the program ends after the cache was cleared
  }
  if (!CreateConfiguration()) return FALSE;
  // Without the renderer the client runs on; EMF jobs then fail.
  LoadQVView(CQVViewHandler::kLibraryName);
  // The version record (loaded with the configuration) names the renderer's version and the
  // print-ticket library's.
  CQVModVer::SetRendererModule(m_viewHandler.GetModuleHandle());
  CQVModVer::SetPrintTicketVersionReader([](DWORD& ms, DWORD& ls) { return CPrintTicketDll().GetFileVersion(ms, ls); });
  // Property entries announce a renderer with the extended interface.
  CPrinterProperty::SetRendererExtended(m_viewHandler.IsLoaded() && m_viewHandler.HasExtendedInterface());
  m_pConfig->Load();
  if (m_strGuiAddress.empty() && !m_bConfigOnly) {
    // Inside a host the start-up runs while the host's thread waits for it: no start delay there,
    // and the library thread (or the settings entry) builds the printer list itself. Its
    // connections' documents are bounded as the listeners' are.
    if (GetClientBuild() == ClientBuild::InProcess) {
      SetDocumentBound();
      return TRUE;
    }
    if (m_pConfig->m_nStartDelay > 0)
      std::this_thread::sleep_for(std::chrono::seconds(m_pConfig->m_nStartDelay));
    // What an earlier run left held when it was killed in the middle of a job would wait for ever.
    CancelLeftHeldJobs(m_spooler, GetClientBuild());
    return CreatePrinterList();
  }
  // The settings tool is for administrators; the desktop program refuses it only where
  // "RestrictGUI" keeps the settings from other users.
  const BOOL refused = IsPerUserBuild() ? (!IsCurrentUserAdmin() && m_pConfig->m_bRestrictGUI) : !IsCurrentUserAdmin();
  if (refused) {
    LogMessage(LOG_ERROR, "QvnClnt", "The settings are for administrators only: refused");
    const std::string caption = LoadResString(IDS_CLIENT_NAME);
    ShowBox(LoadResString(IDS_NOT_ALLOWED), caption.c_str(), MB_ICONERROR, IDOK);
    return FALSE;
  }
  // With /rr the program only has the client reload: the sheet, and the read of the client's
  // configuration it shows, would be for nothing.
  if (m_bConfigOnly && m_pMainWnd && !m_bReloadOnly) m_pMainWnd->SetTrayState(FALSE, 1);
  if (m_bConfigOnly && m_bSheetAfterPrinters) {
    // The sheet opens once the printers are read; the loop answers meanwhile. Without them the
    // program ends, with a box that says why.
    CreatePrinterListForSettings([this](BOOL built) {
      if (!built) {
        platform::MessageLoop::ForCurrentThread().PostQuit(EXIT_SVC_STARTUP);
        return;
      }
      if (m_pMainWnd) QvSendMessage(m_pMainWnd, WM_TRAY_NOTIFY, 0, TRAY_DOUBLE_CLICK);
    });
    return TRUE;
  }
  if (!CreatePrinterList()) return FALSE;
  // The sheet opens at once, as after a double click on the tray icon.
  if (m_pMainWnd && !m_bReloadOnly) QvSendMessage(m_pMainWnd, WM_TRAY_NOTIFY, 0, TRAY_DOUBLE_CLICK);
  return TRUE;
}

BOOL CQvnclntAppImp::LoadQVView(const std::string& fileName) {
  if (m_viewHandler.Load(fileName)) return TRUE;
  const std::string& invalid = m_viewHandler.GetInvalidPath();
  if (!invalid.empty()) {
    const std::string caption = LoadResString(IDS_CLIENT_NAME);
    ShowBox("File '" + invalid + "' has invalid QVView interface.", caption.c_str(),
            MB_SERVICE_NOTIFICATION | MB_ICONERROR, IDOK);
  }
  return FALSE;
}

int CQvnclntAppImp::ShowBox(const std::string& text, const char* caption, UINT type, int suppressedAnswer) {
  if (m_pMainWnd) return m_pMainWnd->ShowMessageBox(text, caption, type, 0, suppressedAnswer);
  LogMessage((type & 0xF0) == MB_ICONERROR ? LOG_ERROR : LOG_WARNING, "QuorWnd", "%s", text.c_str());
  return suppressedAnswer;
}

BOOL CQvnclntAppImp::CreateConfiguration() {
  if (!m_pConfig) {
    m_pConfig = std::make_unique<CFullConfiguration>();
    if (m_pConfig->m_bNoRegistry) {
      // Running on defaults would listen where "BoundIPs" forbids and give printers other IDs:
      // the user is told (the service logs it), and the client does not start.
      const std::string caption = LoadResString(IDS_ERROR_CAPTION);
      ShowBox(LoadResString(IDS_ERROR_OPENING_REGISTRY), caption.c_str(), MB_ICONERROR, IDOK);
      return FALSE;
    }
    // A per-user client moves an older installation's machine settings to the user once.
    if (IsPerUserBuild())
      m_pConfig->UpgradeRegistry([] { CPrinterSettingIter().DeleteAll(TRUE); });
  }
  if (!m_pConfig->m_pMachineStore && !m_pConfig->m_pUserStore) return FALSE;
  m_pConfig->SetOwner(this);
  BuildContext();
  return TRUE;
}

void CQvnclntAppImp::SetMainWindow(CQuorWnd* window) {
  m_pMainWnd = window;
  m_context.mainWindow = window ? window->GetSafeHwnd() : nullptr;
}

void CQvnclntAppImp::BuildContext() {
  m_context.config = this;
  m_context.printers = m_pPrinterSource.get();
  m_context.spooler = &m_spooler;
  m_context.filePrintQueue = &m_filePrintQueue;
  m_context.renderer = &m_viewHandler;
  m_context.events = &m_events;
  m_context.commands = &m_commands;
  if (!m_pRemoteConfig) m_pRemoteConfig = std::make_unique<CRemoteConfiguration>(*this);
  m_commands.SetRemoteConfigHost(m_pRemoteConfig.get());
  // Each connection's TLS client, with the certificate settings as they are when it is made.
  m_context.createTls = [this]() -> std::unique_ptr<CProtoTls> {
    std::lock_guard<std::recursive_mutex> lock(m_configLock);
    return std::make_unique<CQVClntSSL>(m_pConfig->m_strCertName, m_pConfig->m_nCertStore);
  };
  m_context.setTrashingLock = [this](BOOL unlock) { SetTrashingLock(unlock); };
  m_context.mainWindow = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
  m_context.configLock = &m_configLock;
  m_context.stopping = &m_bStopping;
  m_context.keepTempFile = [this](const std::string& path) { AddTempFile(path); };
  if (!m_pMemoryBudget) {
    m_pMemoryBudget = std::make_unique<CJobMemoryBudget>(
        static_cast<std::size_t>(m_pConfig->m_nJobMemoryLimit) << 20);
  }
  m_context.memoryBudget = m_pMemoryBudget.get();
  if (!m_pUnsentMemory) m_pUnsentMemory = std::make_unique<CJobMemoryBudget>(CDataSocket::kDefaultPendingLimit);
  m_context.unsentMemory = m_pUnsentMemory.get();
  m_context.spoolSpace = &m_spoolSpace;
  m_context.documentWorkers = &m_documentWorkers;
  m_context.printSystemReads = &m_printSystemReads;
  m_context.printerListReloads = &m_printerListReloads;
  m_context.gateway = this;
  m_context.showMessage = [this](const std::string& text, UINT type) {
    if (CQuorWnd* window = m_pMainWnd) {
      window->PostMessageBox(text, type);
    } else {
      LogMessage((type & 0xF0) == MB_ICONERROR ? LOG_ERROR : LOG_WARNING, "QuorWnd", "%s", text.c_str());
    }
  };
}

BOOL CQvnclntAppImp::CreatePrinterList() {
  if (m_pPrinterList) return TRUE;
  MakePrinterList();
  if (m_bGuiMode) return TRUE;
  return InitializePrinterList();
}

void CQvnclntAppImp::MakePrinterList() {
  // The list reads the live configuration under the configuration lock (taken before its own).
  m_pPrinterListConfig =
      std::make_unique<CLivePrinterListConfig>(*m_pConfig, m_configLock, m_spooler, m_bConfigOnly, m_bGuiMode);
  m_pPrinterList = std::make_unique<CPrinterList>(m_spooler, m_pPrinterListConfig.get());
  m_pNotifier = std::make_unique<CConfigChangeNotifier>(this);
  m_pPrinterList->SetConfigChangeNotifier(m_pNotifier.get());
  // A save that met another process's newer entries has the list read again (the list lock is
  // held there: the reload is only queued).
  m_pPrinterList->SetStoreNewerHandler([this] {
    // /rr alone ends once the client was told: this process serves nothing it would read.
    if (!m_bGuiMode && !m_bReloadOnly) QueueConfigurationReload(++m_configChanges, kFirstConfigRetry);
  });
  InstallReplies();
}

void CQvnclntAppImp::CreatePrinterListForSettings(std::function<void(BOOL built)> done) {
  if (m_pPrinterList) {
    done(TRUE);
    return;
  }
  MakePrinterList();
  // Read on the reload thread; the cause of a failure is that thread's last one.
  const auto finish = [this, done](BOOL built, const std::string& cause) {
    if (!built) {
      m_bSettingsPrintersUnread = TRUE;
      const std::string text = "The printers cannot be read, so the settings cannot be shown: " + cause;
      LogMessage(LOG_ERROR, "QvnClnt", "%s", text.c_str());
      const std::string caption = LoadResString(IDS_ERROR_CAPTION);
      ShowBox(text, caption.c_str(), MB_ICONERROR, IDOK);
    }
    done(built);
  };
  const auto build = [this]() -> std::pair<BOOL, std::string> {
    const BOOL built = InitializePrinterList();
    const std::string cause = m_spooler.LastErrorText().empty()
                                  ? std::string("the printer store or the print system could not be read")
                                  : m_spooler.LastFailureText();
    return {built, built ? std::string() : cause};
  };
  std::weak_ptr<bool> alive = m_pAlive;
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  const BOOL queued = m_printerListReloads.Queue(
      [build, finish, alive](bool) -> std::function<void()> {
        const auto [built, cause] = build();
        return [finish, alive, built, cause] {
          if (alive.lock()) finish(built, cause);
        };
      },
      [&loop](std::function<void()> task) { loop.PostTask(std::move(task)); });
  if (!queued) {
    const auto [built, cause] = build();
    finish(built, cause);
  }
}

BOOL CQvnclntAppImp::InitializePrinterList() {
  std::string selected;
  {
    std::lock_guard<std::recursive_mutex> lock(m_configLock);
    if (!m_pConfig->m_bUseWDefault) selected = m_pConfig->m_strSelectedPrinter;
  }
  if (!m_pPrinterList->Initialize(selected.c_str(), TRUE)) return FALSE;
  if (CPrinterListSnapshot(*m_pPrinterList).GetCount() == 0)
    LogMessage(LOG_WARNING, "QvnClnt",
               "%s has no printer: every job fails until one is added (lpadmin -p NAME -E -v URI -m MODEL)",
               m_spooler.SchedulerName().c_str());
  return TRUE;
}

void CQvnclntAppImp::InstallReplies() {
  m_pPrinterSource = std::make_unique<CPrinterListSource>(*m_pPrinterList, m_configLock, [this] {
    ReplySettings settings;
    if (m_pConfig) {
      settings.defaultState = m_pConfig->m_bDefaultState != 0;
      settings.currentPrinter = m_pConfig->GetCurrentPrinterChoice();
      settings.sendProperties = m_pConfig->m_bSendProperties;
      settings.propertyTimeout = static_cast<UINT>(m_pConfig->m_nPropertyRequestTimeout);
    }
    return settings;
  });
  m_pPropertySource = std::make_shared<CPrinterListPropertySource>(*m_pPrinterList);
  if (m_pStatusReads) m_pStatusReads->Stop(m_shutdownDeadline);
  m_pStatusReads = std::make_shared<CPrinterStatusReads>(m_pPropertySource);
  m_context.printers = m_pPrinterSource.get();
  ReplyEnvironment replies;
  replies.properties =
      PropertyRequestEnvForWindow(m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr, m_pPropertySource, &m_events);
  replies.showMessage = [this](const std::string& text, UINT style) { return ShowBox(text, nullptr, style, IDOK); };
  replies.statusReads = m_pStatusReads;
  m_commands.SetReplyEnvironment(std::move(replies));
}

BOOL CQvnclntAppImp::StartListeners() {
  if (m_bGuiMode || m_bConfigOnly) return TRUE;
  CloseSockets();
  SetDocumentBound();
  // The configuration's lock comes before the listener list's: what is read of the configuration
  // is read first.
  std::vector<std::string> addresses;
  {
    std::lock_guard<std::recursive_mutex> configLock(m_configLock);
    addresses = m_pConfig->m_lstBoundIPs;
  }
  if (addresses.empty()) addresses.emplace_back();
  {
    std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
    for (const std::string& address : addresses)
      m_listeners.push_back(std::make_unique<CRecSocket>(m_context, TrimRight(address)));
  }
  if (!SetConnectionMode(FALSE)) return FALSE;
  if (m_pMainWnd && !m_pMainWnd->StartTimer()) return FALSE;
  m_bClientRunning = TRUE;
  return TRUE;
}

BOOL CQvnclntAppImp::ReloadOwnPrinters() {
  if (!m_pPrinterList) return FALSE;
  LogMessage(LOG_INFO, "QvnClnt", "Reloading the printer list");
  std::vector<CPrinterInfo> added;
  std::vector<CPrinterInfo> removed;
  // The list takes the configuration's lock and its own for the rebuild alone (not while it
  // reads the print system or waits for its cache workers).
  if (!m_pPrinterList->ReloadPrinterList(added, removed)) {
    // The list is kept as it was: an open sheet stays as the user left it.
    LogMessage(LOG_ERROR, "QvnClnt", "Reloading the printer list failed: the printers are kept as they were.");
    return FALSE;
  }
  LogMessage(LOG_INFO, "QvnClnt", "Reload of printer list finished.");
  return TRUE;
}

BOOL CQvnclntAppImp::SetConnectionMode(BOOL skipRestart) {
  m_bGatewayFault = FALSE;
  CQVConnInfo conn;
  // No key of the user's own, and none given since: the client does not log in with key 0.
  bool keyMissing = false;
  std::string keyPath;
  {
    std::lock_guard<std::recursive_mutex> lock(m_configLock);
    if (m_pConfig) {
      conn = m_pConfig->m_ConnInfo;
      keyMissing = m_pConfig->m_bConnAuthKeyMissing && conn.m_ConnSvc.m_nConnAuthKey == 0;
      if (keyMissing) keyPath = m_pConfig->GetConnAuthKeyPath();
    }
  }
  StopConnections();
  if ((conn.m_nConnMode & MODE_CONNSVC) && keyMissing) {
    LogMessage(LOG_ERROR, "QvnClnt",
               "No connection-service key (\"ConnAuthKey\") in the user's settings (%s): not logging in to %s:%lu",
               keyPath.c_str(), conn.m_ConnSvc.m_strConnServer.c_str(),
               static_cast<unsigned long>(conn.m_ConnSvc.m_nConnPort));
    // The icon shows the client not connected; the settings take the key.
    SetTrayState(TRUE, 0, std::string(), "CLOSED");
  } else if (conn.m_nConnMode & MODE_CONNSVC) {
    if (!conn.HasServer()) {
      LogMessage(LOG_ERROR, "QvnClnt",
                 "Invalid Connection Mode Configuration! \"ConnMode\" %d connects to a gateway, but \"ConnServer\" "
                 "names none",
                 conn.m_nConnMode);
      m_bGatewayFault = TRUE;
      return FALSE;
    }
    // The authentication key is a secret: it reaches no log.
    LogMessage(LOG_INFO, "QvnClnt", "QVConnect requested: Server %s:%lu, ID: %lu:****",
               conn.m_ConnSvc.m_strConnServer.c_str(), static_cast<unsigned long>(conn.m_ConnSvc.m_nConnPort),
               static_cast<unsigned long>(conn.m_ConnSvc.m_nConnUID));
    if (!ConnectToGateway(nullptr, TRUE)) {
      m_bGatewayFault = TRUE;
      return FALSE;
    }
  } else if (GetListenerCount() > 0) {
    SetTrayState(TRUE, 1, " ", "CLOSED");
  }
  if (skipRestart || GetListenerCount() == 0 || (conn.m_nConnMode & MODE_NOLISTENRESTART)) return TRUE;
  if (!RestartListeners(TRUE)) return FALSE;
  if (!(conn.m_nConnMode & MODE_CONNSVC)) SetTrayState(TRUE, 1, std::string(), nullptr);
  return TRUE;
}

void CQvnclntAppImp::StopConnections() {
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  for (auto& listener : m_listeners) listener->DropConnSvcSockets();
}

BOOL CQvnclntAppImp::ConnectToGateway(CDataSocket* model, BOOL showState) {
  CQVConnInfo conn;
  if (!model) {
    std::lock_guard<std::recursive_mutex> configLock(m_configLock);
    if (m_pConfig) conn = m_pConfig->m_ConnInfo;
  }
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  if (m_listeners.empty()) return FALSE;
  CRecSocket& first = *m_listeners.front();
  if (model) {
    // Not connected until the replacement's login is accepted.
    if (showState) SetTrayState(FALSE, 0, std::string(), nullptr);
    first.AddConnSvcSocketFromModel(model);
    return TRUE;
  }
  SetTrayState(TRUE, 0, std::string(), "CREATED");
  if (first.AddConnSvcSocketFromInfo(std::make_unique<CDataSocket>(m_context), m_pConfig ? &conn : nullptr) != 0) {
    LogMessage(LOG_ERROR, "QvnClnt", "Connect failed.");
    return FALSE;
  }
  return TRUE;
}

DWORD CQvnclntAppImp::GetConnKeepAlive() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig && m_pConfig->m_ConnInfo.m_nKeepAlive > 0 ? static_cast<DWORD>(m_pConfig->m_ConnInfo.m_nKeepAlive)
                                                              : 0;
}

int CQvnclntAppImp::GetConnMode() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? m_pConfig->m_ConnInfo.m_nConnMode : 0;
}

void CQvnclntAppImp::SetTrayState(BOOL show, int state, const std::string& tipSuffix, const char* stateName) {
  if (m_pMainWnd) m_pMainWnd->SetTrayState(show, state, tipSuffix.c_str(), stateName);
}

void CQvnclntAppImp::OnLoginRefused(BOOL rejected, const std::string& gateway) {
  unsigned long clientId = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_configLock);
    if (m_pConfig) clientId = static_cast<unsigned long>(m_pConfig->m_ConnInfo.m_ConnSvc.m_nConnUID);
  }
  // The key is a secret: only the client ID is named ("ConnUID").
  LogMessage(LOG_ERROR, "QvnClnt",
             "The gateway %s %s the login of client ID %lu (\"ConnUID\" and \"ConnAuthKey\"); the program ends.",
             gateway.c_str(), rejected ? "refused" : "gave an unknown answer to", clientId);
  platform::MessageLoop& loop = m_pMainWnd ? m_pMainWnd->Loop() : platform::MessageLoop::ForCurrentThread();
  if (GetClientBuild() == ClientBuild::Desktop) {
    // The user learns why the program ends; the box is shown once the connection has ended.
    loop.PostTask([this, rejected, &loop] {
      const std::string caption = LoadResString(IDS_CLIENT_NAME);
      ShowBox(LoadResString(rejected ? IDS_SERVER_REJECTED : IDS_UNKNOWN_RESPONSE), caption.c_str(),
              MB_TOPMOST | MB_SETFOREGROUND | MB_ICONINFORMATION, IDOK);
      loop.PostQuit(EXIT_SVC_GATEWAY_REFUSED);
    });
    return;
  }
  loop.PostQuit(EXIT_SVC_GATEWAY_REFUSED);
}

BOOL CQvnclntAppImp::RestartListeners(BOOL showBoxes) {
  const DWORD port = GetListenPort();
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  int listening = 0;
  m_waitingListeners.clear();
  for (auto& listener : m_listeners) {
    const LONG error = listener->RestartListener(port);
    if (error == 0) {
      ++listening;
      continue;
    }
    if (error == WSAEADDRNOTAVAIL && IsIPv4Literal(listener->GetBindAddress())) {
      LogMessage(LOG_WARNING, "QvnClnt", "Address %s is not on this machine yet; listening on %s:%lu once it is",
                 listener->GetBindAddress().c_str(), listener->GetBindAddress().c_str(),
                 static_cast<unsigned long>(port));
      m_waitingListeners.push_back(listener.get());
      continue;
    }
    // The listener's address is a "BoundIPs" entry (none: all addresses); the entry at fault is named.
    const std::string& address = listener->GetBindAddress();
    const std::string where = address.empty() ? std::string("all addresses") : "\"BoundIPs\" entry \"" + address + "\"";
    const std::string cause =
        error == WSAHOST_NOT_FOUND ? std::string("it is no IPv4 address and no name that resolves") : ListenFailureText(error);
    LogMessage(LOG_ERROR, "QvnClnt", "restarting listener failed: %s, port %lu: %s", where.c_str(),
               static_cast<unsigned long>(port), cause.c_str());
    if (!showBoxes) continue;
    // A language module's text is data: its placeholder is filled in, never read as a format.
    const std::string text =
        error == WSAEADDRINUSE
            ? SubstitutePlaceholder(LoadResString(IDS_PORT_OCCUPIED), "%lu", std::to_string(port))
            : LoadResString(IDS_SOCKET_INIT_FAILED) + " (" + listener->GetBindAddress() + ":" + std::to_string(port) +
                  ")";
    const std::string caption = LoadResString(IDS_CLIENT_NAME);
    ShowBox(text, caption.c_str(), MB_SERVICE_NOTIFICATION | MB_TOPMOST | MB_SETFOREGROUND | MB_ICONERROR, IDOK);
  }
  return listening > 0 || !m_waitingListeners.empty() ? TRUE : FALSE;
}

LONG CQvnclntAppImp::MoveListeners(DWORD port) {
  if (port < kFirstListenPort || port > kLastListenPort) {
    LogMessage(LOG_ERROR, "QvnClnt", "Port %lu is outside %lu to %lu: the listeners stay", static_cast<unsigned long>(port),
               static_cast<unsigned long>(kFirstListenPort), static_cast<unsigned long>(kLastListenPort));
    return ERROR_INVALID_PARAMETER;
  }
  const DWORD oldPort = GetListenPort();
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  std::vector<std::pair<CRecSocket*, std::unique_ptr<platform::AsyncSocket>>> bound;
  for (auto& listener : m_listeners) {
    if (!listener->IsListening()) continue;
    auto socket = std::make_unique<platform::AsyncSocket>();
    if (!CRecSocket::BindListeningSocket(*socket, port, listener->GetBindAddress()) ||
        !socket->Listen(CRecSocket::kBacklog)) {
      const LONG error = platform::WSAGetLastError();
      LogMessage(LOG_ERROR, "QvnClnt", "Cannot listen on %s:%lu: error %s; the listeners stay on port %lu",
                 listener->GetBindAddress().empty() ? "*" : listener->GetBindAddress().c_str(),
                 static_cast<unsigned long>(port), platform::SocketErrorText(error).c_str(),
                 static_cast<unsigned long>(oldPort));
      return error != 0 ? error : WSAEADDRINUSE;
    }
    bound.emplace_back(listener.get(), std::move(socket));
  }
  for (auto& [listener, socket] : bound) listener->TakeOverListener(*socket);
  LogMessage(LOG_INFO, "QvnClnt", "Listening on port %lu now", static_cast<unsigned long>(port));
  return 0;
}

std::string CQvnclntAppImp::ListenFailureText(LONG error) {
  if (error == ERROR_INVALID_PARAMETER)
    return "the port is outside " + std::to_string(kFirstListenPort) + " to " + std::to_string(kLastListenPort);
  return "error " + platform::SocketErrorText(error);
}

void CQvnclntAppImp::CloseSockets() {
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  m_waitingListeners.clear();
  while (!m_listeners.empty()) {
    if (m_listeners.back()->IsOpen()) m_listeners.back()->Close();
    m_listeners.pop_back();
  }
}

void CQvnclntAppImp::SetDocumentBound() {
  std::size_t bound = CDocumentWorkers::kDefaultMaxOpen;
  {
    std::lock_guard<std::recursive_mutex> lock(m_configLock);
    if (m_pConfig) bound = static_cast<std::size_t>(m_pConfig->m_nMaxOpenDocuments);
  }
  // The scheduler serves a bounded number of clients: the client's own queries and other
  // programs need some of them too.
  const std::string path = platform::LocalSchedulerConfigPath();
  const int maxClients = path.empty() ? 0 : platform::ReadSchedulerMaxClients(path);
  if (maxClients > 0) {
    const std::size_t room = maxClients > kSchedulerClientsKept ? static_cast<std::size_t>(maxClients - kSchedulerClientsKept) : 1;
    if (room < bound) {
      LogMessage(LOG_INFO, "QvnClnt", "MaxClients %d of %s: at most %lu documents open at once", maxClients,
                 path.c_str(), static_cast<unsigned long>(room));
      bound = room;
    }
  }
  m_documentWorkers.SetMaxOpen(bound);
}

std::size_t CQvnclntAppImp::GetListenerCount() {
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  return m_listeners.size();
}

std::string CQvnclntAppImp::DescribeListeners() {
  // The configuration's lock comes before the listener list's.
  const DWORD port = GetListenPort();
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  std::string where;
  for (const auto& listener : m_listeners) {
    const bool waiting = std::find(m_waitingListeners.begin(), m_waitingListeners.end(), listener.get()) !=
                         m_waitingListeners.end();
    if (!listener->IsListening() && !waiting) continue;
    if (!where.empty()) where += ", ";
    where += listener->GetBindAddress().empty() ? "every address" : listener->GetBindAddress();
    if (waiting) where += " (once the address is up)";
  }
  return where.empty() ? std::string() : "port " + std::to_string(port) + " on " + where;
}

void CQvnclntAppImp::CheckConnections() {
  // What the check needs of the configuration is read before the listener lock: the
  // configuration's lock comes first.
  const DWORD port = GetListenPort();
  const DWORD idleSeconds = GetConnIdleTimeout();
  const DWORD keepAlive = GetConnKeepAlive();
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  for (auto it = m_waitingListeners.begin(); it != m_waitingListeners.end();) {
    CRecSocket* listener = *it;
    if (listener->StartListener(port, false) != 0) {
      ++it;
      continue;
    }
    LogMessage(LOG_INFO, "QvnClnt", "Listening on %s:%lu now", listener->GetBindAddress().c_str(),
               static_cast<unsigned long>(port));
    it = m_waitingListeners.erase(it);
  }
  for (auto& listener : m_listeners) listener->CheckSockets(idleSeconds, keepAlive);
}

BOOL CQvnclntAppImp::OnViewClosedByUser(QVEMFJOB job, UINT code) {
  if (m_pViewJobConnections) return m_pViewJobConnections->OnViewClosedByUser(job, code);
  const std::shared_ptr<CProto> engine = m_events.FindRendererJob(job);
  if (!engine) return FALSE;
  engine->OnRendererStopPrint(static_cast<int>(code));
  return TRUE;
}

void CQvnclntAppImp::NotifyViewJob(QVEMFJOB job, UINT code) {
  // A job handed over by a connection that has gone is ended by the binding.
  if (m_viewHandler.OnJobNotification(job, code)) return;
  if (m_pViewJobConnections) {
    m_pViewJobConnections->NotifyViewJob(job, code);
  } else if (const std::shared_ptr<CProto> engine = m_events.FindRendererJob(job)) engine->OnRendererNotification(code);
}

void CQvnclntAppImp::OnPropertyRequestDone(int requestId) {
  if (const std::shared_ptr<CPropertyRequestSlot> slot = m_events.FindPropertyRequest(requestId))
    slot->OnPropertyRequestDone();
}

BOOL CQvnclntAppImp::OnPropertyRequestTimer(UINT timerId) {
  const std::shared_ptr<CPropertyRequestSlot> slot = m_events.FindPropertyRequest(static_cast<int>(timerId));
  if (!slot) return FALSE;
  slot->OnPropertyRequestTimeout();
  return TRUE;
}

void CQvnclntAppImp::CloseAllViewJobs() {
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  for (auto& listener : m_listeners) listener->CloseRendererJobs();
}

void CQvnclntAppImp::SetTrashingLock(BOOL unlock) {
  std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
  if (unlock) {
    if (--m_nTrashingLock < 0) {
      LogMessage(LOG_ERROR, "QvnClnt", "Trashing-lock counter below zero!");
      m_nTrashingLock = 0;
    }
  } else if (++m_nTrashingLock > 0x7FFFFFFD) {
    LogMessage(LOG_ERROR, "QvnClnt", "Trashing-lock counter overflow!");
    m_nTrashingLock = 0x7FFFFFFE;
  }
  if (!unlock || m_nTrashingLock == 0)
    for (auto& listener : m_listeners) listener->SetChecksEnabled(unlock);
}

void CQvnclntAppImp::AddTempFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_tempFileLock);
  m_tempFiles.push_back(path);
}

BOOL CQvnclntAppImp::OnIdle() {
  {
    std::lock_guard<std::mutex> lock(m_tempFileLock);
    for (auto it = m_tempFiles.begin(); it != m_tempFiles.end();) {
      if (it->empty()) {
        it = m_tempFiles.erase(it);
      } else if (platform::RemoveFile(*it)) {
        LogMessage(LOG_INFO, "QvnClnt", "OnIdle(): File %s deleted", it->c_str());
        it = m_tempFiles.erase(it);
      } else {
        ++it;
      }
    }
    // Too many left: stop trying. The files were tried once more above; they are not forgotten
    // while they could still be deleted.
    if (m_tempFiles.size() > kMaxTempFiles) {
      LogMessage(LOG_WARNING, "QvnClnt", "OnIdle(): %zu temporary files cannot be deleted", m_tempFiles.size());
      m_tempFiles.clear();
    }
  }
  CheckConnections();
  return FALSE;
}

void CQvnclntAppImp::WaitForPropertyRequestWorkers() {
  LogMessage(LOG_INFO, "QvnClnt", "Waiting for pending property request worker...");
  const auto deadline = std::chrono::steady_clock::now() + m_shutdownDeadline;
  while (CAsyncPropertyRequest::GetRunningCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (CAsyncPropertyRequest::GetRunningCount() > 0)
    LogMessage(LOG_WARNING, "QvnClnt", "Property request workers still running; going on with the shut-down.");
  LogMessage(LOG_INFO, "QvnClnt", "Waiting for pending property request worker finished.");
}

void CQvnclntAppImp::FinishWholeJobs(std::size_t waiting, const std::function<std::size_t(BOOL giveUp)>& endAnswered,
                                     std::chrono::steady_clock::time_point deadline) {
  if (waiting == 0) return;
  LogMessage(LOG_INFO, "QvnClnt",
             "Stopping: %lu jobs that came whole are still being given to the print system; their connections stay "
             "until it has them and their servers have the answer",
             static_cast<unsigned long>(waiting));
  platform::MessageLoop* const loop = platform::MessageLoop::Current();
  if (loop != nullptr && loop->RunUntil([&endAnswered] { return endAnswered(FALSE) == 0; }, deadline)) {
    LogMessage(LOG_INFO, "QvnClnt", "Stopping: every job that came whole has been answered");
    return;
  }
  const std::size_t left = endAnswered(FALSE);
  if (left == 0) return;
  LogMessage(LOG_WARNING, "QvnClnt",
             "Stopping: the print system did not take %lu jobs within the stop's %lld ms; they are thrown away and "
             "their connections closed without an answer",
             static_cast<unsigned long>(left), static_cast<long long>(m_shutdownDeadline.count()));
  endAnswered(TRUE);
}

int CQvnclntAppImp::Shutdown() {
  BeginStop();
  const auto deadline = std::chrono::steady_clock::now() + m_shutdownDeadline;
  const auto timeLeft = [&deadline] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  // No connection is taken any more; those whose jobs came whole get their answers first.
  std::size_t waiting = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
    m_waitingListeners.clear();
    for (const auto& listener : m_listeners) waiting += listener->EndAllButWholeJobs();
  }
  FinishWholeJobs(
      waiting,
      [this](BOOL giveUp) {
        std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
        std::size_t left = 0;
        for (const auto& listener : m_listeners) left += listener->EndAnsweredWholeJobs(giveUp);
        return left;
      },
      deadline);
  WaitForPropertyRequestWorkers();
  // A status read, a printer list or a job header's read of its printer still waiting for the
  // print system answers no one any more.
  if (m_pStatusReads) m_pStatusReads->Stop(timeLeft());
  m_printSystemReads.Stop(timeLeft());
  m_printerListReloads.Stop(timeLeft());
  CloseAllViewJobs();
  // The connections go; their open documents are thrown away by their workers, which get what
  // is left of the deadline (every call to the print system gives up after its own time-out).
  CloseSockets();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  m_documentWorkers.StopAll(std::max(left, std::chrono::milliseconds(1000)));
  m_commands.StopSpoolPrints();
  m_filePrintQueue.FlushFilePrintQueue();
  CQVModVer::ForgetRendererModule(m_viewHandler.GetModuleHandle());
  m_viewHandler.Unload();
  return 0;
}

DWORD CQvnclntAppImp::GetListenPort() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? static_cast<DWORD>(m_pConfig->m_nPort) : 4000;
}

BOOL CQvnclntAppImp::GetRemoteConfigAddresses(std::vector<std::string>& addresses) {
  addresses.clear();
  if (!m_pConfig) return FALSE;
  if (m_pConfig->m_pRmtConf) addresses = *m_pConfig->m_pRmtConf;
  return TRUE;
}

DWORD CQvnclntAppImp::GetConnIdleTimeout() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? static_cast<DWORD>(m_pConfig->m_nConnIdleTimeout) : 60;
}

std::uint64_t CQvnclntAppImp::GetSpoolExtractLimit() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return static_cast<std::uint64_t>(m_pConfig ? m_pConfig->m_nSpoolExtractLimit : 256) << 20;
}

BYTE CQvnclntAppImp::GetClientFlags() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  // Worked out anew for every connection: "ConnMode" and "MobileOpt" may have changed.
  return m_pConfig ? static_cast<BYTE>(m_pConfig->UpdateClientFlags() & CLIENT_FLAG_MOBILE) : 0;
}

BOOL CQvnclntAppImp::IsMobileMode() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? m_pConfig->IsMobileOptActive() : FALSE;
}

CurrentPrinterChoice CQvnclntAppImp::GetCurrentPrinterChoice() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? m_pConfig->GetCurrentPrinterChoice() : CurrentPrinterChoice{};
}

std::string CQvnclntAppImp::GetCurrentPrinterName() {
  // Asks the print system without the configuration lock held.
  return GetCurrentPrinterChoice().Resolve(m_spooler);
}

DWORD CQvnclntAppImp::GetPacketSize() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? static_cast<DWORD>(m_pConfig->m_nPacketSize) : 0;
}

DWORD CQvnclntAppImp::GetBandwidth() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? static_cast<DWORD>(m_pConfig->m_nBandwidth) : 0;
}

DWORD CQvnclntAppImp::GetBillingID() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? static_cast<DWORD>(m_pConfig->m_nBillingID) : 0;
}

BOOL CQvnclntAppImp::GetTryImpersonation() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig ? m_pConfig->m_bTryImpersonification : FALSE;
}

bool CQvnclntAppImp::IsAppPrinterOn() {
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  return m_pConfig && m_pConfig->m_bAppPrinter;
}

void CQvnclntAppImp::UpdateCachingEnabled() {
  if (m_pPrinterList) m_pPrinterList->UpdateCachingEnabled();
}

void CQvnclntAppImp::SetDefaultPrinter(const std::string& name) {
  if (m_pPrinterList) m_pPrinterList->SetDefaultPrinter(name.c_str());
}

void CQvnclntAppImp::EnableAllPrinters(BOOL enable) {
  if (m_pPrinterList) m_pPrinterList->EnableAllPrinters(enable);
}

void CQvnclntAppImp::ConfigChanged() {
  if (m_bGuiMode || !m_pPrinterList || !m_pConfig) return;
  LogMessage(LOG_INFO, "PrinterList", "Received configuration changed event -> reinitializing client config");
  // On the reload thread, one reload at a time with the others, so that a print system that does
  // not answer holds up no connection.
  if (!QueueConfigurationReload(++m_configChanges, kFirstConfigRetry)) ReloadConfiguration();
}

BOOL CQvnclntAppImp::QueueConfigurationReload(std::uint64_t change, std::chrono::seconds pause) {
  return m_printerListReloads.Queue(
      [this, change, pause](bool) -> std::function<void()> {
        // A later change reads everything again itself.
        if (change != m_configChanges.load() || ReloadConfiguration()) return nullptr;
        // The client stops: the reload was given up, and none follows.
        if (platform::SchedulerAbandon::ThreadAbandoned()) return nullptr;
        LogMessage(LOG_WARNING, "PrinterList",
                   "The configuration saved by another client process is not taken up yet: the printers could not "
                   "be read; trying again in %lld s",
                   static_cast<long long>(pause.count()));
        // Reloads asked for meanwhile go first; a stop ends the wait and queues nothing more.
        m_printerListReloads.Pause(pause);
        if (change == m_configChanges.load()) QueueConfigurationReload(change, std::min(pause * 2, kLastConfigRetry));
        return nullptr;
      },
      [](std::function<void()>) {});
}

BOOL CQvnclntAppImp::ReloadConfiguration() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_configLock);
    m_pConfig->Load();
  }
  m_pPrinterList->ReadParameters();
  BOOL built = FALSE;
  {
    // The printers and the default printer of the new configuration are counted as one change.
    CPrinterList::RevisionHold hold(*m_pPrinterList);
    // Printers that could not be read are kept; the configuration's default printer applies to
    // them all the same.
    built = m_pPrinterList->Initialize(nullptr, FALSE);
    std::string selected;
    {
      std::lock_guard<std::recursive_mutex> lock(m_configLock);
      if (!m_pConfig->m_bUseWDefault) selected = m_pConfig->m_strSelectedPrinter;
    }
    m_pPrinterList->SetDefaultPrinter(selected.c_str());
  }
  if (built) LogMessage(LOG_INFO, "PrinterList", "The configuration saved by another client process is taken up.");
  return built;
}
