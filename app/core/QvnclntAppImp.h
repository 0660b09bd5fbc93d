// CQvnclntAppImp: the application core of the service program. Owns the configuration and its
// lock, the printer list, the listening sockets, the renderer binding and the registry in which
// renderer and property-request events find their connection; builds the context the connections
// get; carries the start-up steps after the command line, the work of timer 1 and of idle time,
// and the orderly shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/ServiceCommands.h"
#include "app/core/ViewJobConnections.h"
#include "foundation/config/Configuration.h"
#include "jobs/output/DocumentWorkers.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/output/PrintSystemReads.h"
#include "jobs/output/SpoolSpace.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/protocol/EventRegistry.h"
#include "jobs/protocol/JobMemoryBudget.h"
#include "jobs/renderer/QVViewHandler.h"
#include "jobs/transport/GatewayHost.h"
#include "jobs/transport/RecSocket.h"
#include "platform/loop/WindowMessage.h"
#include "platform/print/Spooler.h"
#include "printers/list/ConfigChangeNotifier.h"

class CFullConfiguration;
class CPrinterList;
class CPrinterListConfig;
class CPrinterListPropertySource;
class CPrinterListSource;
class CQuorWnd;
class CRemoteConfiguration;

class CQvnclntAppImp : public IClientSettings,
                       public IGatewayHost,
                       public CConfigurationOwner,
                       public CConfigChangesSink {
 public:
  // The printers come from `spooler` (null: the print system's), which outlives the core.
  explicit CQvnclntAppImp(platform::Spooler* spooler = nullptr);
  ~CQvnclntAppImp() override;
  CQvnclntAppImp(const CQvnclntAppImp&) = delete;
  CQvnclntAppImp& operator=(const CQvnclntAppImp&) = delete;

  // Start-up, in this order; FALSE ends the start-up.
  BOOL InitDefault();
  BOOL Init();
  BOOL StartListeners();

  BOOL CreateConfiguration();
  BOOL CreatePrinterList();
  // The printer list of the settings (/config, the library's settings entry): read from the
  // print system on the printer-list reload thread while this thread's loop answers; `done` runs
  // on this thread's loop once it has ended. When it could not be read, the user is told why
  // (a box, and stderr) before `done` runs with FALSE.
  void CreatePrinterListForSettings(std::function<void(BOOL built)> done);
  // That read failed: the settings were not shown.
  BOOL SettingsPrintersUnread() const { return m_bSettingsPrintersUnread; }
  // The client runs in this process: its listeners (or its gateway link) were started.
  BOOL IsClientRunning() const { return m_bClientRunning; }
  // This process's own printers are read again from the print system, as a server's reread
  // (command 242) has them read. FALSE without a printer list, or when the print system could not
  // be read (the list is then kept as it was). From any thread.
  BOOL ReloadOwnPrinters();
  // The thread that reloads the printer list, one reload at a time: the servers' (command 242) and
  // the user's (the tray menu, the settings sheet).
  CPrintSystemReads& PrinterListReloads() { return m_printerListReloads; }
  // Another client process saved its printer list: the configuration and the list are read again,
  // on the printer-list reload thread.
  void ConfigChanged() override;
  // Connection-service mode ("ConnMode" bit 0): the gateway connection is made (anew); otherwise
  // it is ended. Then the listeners are restarted unless skipped. FALSE: the configuration names
  // no gateway, or the connection or the listeners could not be started.
  BOOL SetConnectionMode(BOOL skipRestart);
  BOOL RestartListeners(BOOL showBoxes);
  // The listening listeners move to `port`: every one is bound there first, and only when all
  // are does each close its old socket; otherwise nothing changes. 0, or the socket error
  // (ERROR_INVALID_PARAMETER for a port outside kFirstListenPort to kLastListenPort).
  LONG MoveListeners(DWORD port);
  // Why MoveListeners failed with `error`, for the administrator: the port's range, or the
  // system's error and its meaning. Read on the thread that called MoveListeners.
  static std::string ListenFailureText(LONG error);
  // Ends the gateway connections without replacements.
  void StopConnections();
  void CloseSockets();

  // Timer 1 and idle time. Listeners whose address did not exist yet are tried again here.
  void CheckConnections();
  BOOL OnIdle();
  // Waits, at most the shut-down deadline, for the property-request threads to end.
  void WaitForPropertyRequestWorkers();
  // The stop's first step: `waiting` connections whose jobs came whole are still giving them to
  // the print system. The thread's loop serves them until `endAnswered` (which ends the
  // connections whose last answer has gone out, all of them with giveUp, and tells how many still
  // wait) finds none waiting, at most until `deadline`.
  void FinishWholeJobs(std::size_t waiting, const std::function<std::size_t(BOOL giveUp)>& endAnswered,
                       std::chrono::steady_clock::time_point deadline);
  std::chrono::milliseconds GetShutdownDeadline() const { return m_shutdownDeadline; }
  int Shutdown();
  // The client stops: the connections that go from now on are cut off by the stop (Shutdown
  // begins with it; a host that ends its connections before calls it first).
  void BeginStop() { m_bStopping = true; }

  // Routing of the renderer's notifications and of the property requests' events, from the main
  // window, to the connection they concern: the one whose engine holds the renderer job or
  // started the request (found in the event registry, or for the renderer's events in the
  // in-process library's connection table when one is set).
  void SetViewJobConnections(IViewJobConnections* connections) { m_pViewJobConnections = connections; }
  // The user stopped `job` in the renderer (1) or closed its view (18): TRUE when a connection
  // owns the job (its engine stops it).
  BOOL OnViewClosedByUser(QVEMFJOB job, UINT code);
  // The renderer's notification 2, 4, 5 or 6 for `job`: a job that a connection handed over before
  // it went is ended by the binding; otherwise the engine that holds the job takes it.
  void NotifyViewJob(QVEMFJOB job, UINT code);
  // WM_PROPERTY_REQUEST_DONE: the connection whose request has that id answers.
  void OnPropertyRequestDone(int requestId);
  // A timer other than timer 1 fired: TRUE when it is the time-out of a connection's property
  // request, which then answers; the caller kills the timer either way.
  BOOL OnPropertyRequestTimer(UINT timerId);
  // Shut-down: closes the renderer jobs of every connection.
  void CloseAllViewJobs();

  // A received spool file that could not be deleted; retried at idle time.
  void AddTempFile(const std::string& path);

  // Lock (FALSE) or unlock (TRUE) the periodic checks of every listener while a socket is read.
  void SetTrashingLock(BOOL unlock);
  // IClientSettings
  DWORD GetListenPort() override;
  bool IsAppPrinterOn() override;
  DWORD GetConnIdleTimeout() override;
  BYTE GetClientFlags() override;
  BOOL IsMobileMode() override;
  std::string GetCurrentPrinterName() override;
  DWORD GetPacketSize() override;
  DWORD GetBandwidth() override;
  DWORD GetBillingID() override;
  std::uint64_t GetSpoolExtractLimit() override;
  BOOL GetRemoteConfigAddresses(std::vector<std::string>& addresses) override;
  BOOL GetTryImpersonation() override;
  // IGatewayHost
  DWORD GetConnKeepAlive() override;
  int GetConnMode() override;
  // `model` null: a new connection with the configured settings.
  BOOL ConnectToGateway(CDataSocket* model, BOOL showState) override;
  void SetTrayState(BOOL show, int state, const std::string& tipSuffix, const char* stateName) override;
  // Ends the program with EXIT_SVC_GATEWAY_REFUSED.
  void OnLoginRefused(BOOL rejected, const std::string& gateway) override;
  // CConfigurationOwner
  void UpdateCachingEnabled() override;
  void SetDefaultPrinter(const std::string& name) override;
  void EnableAllPrinters(BOOL enable) override;

  // Binds the renderer library of that file name beside the program; one that lacks a required
  // function is reported with a box. FALSE when it is not bound (EMF jobs then fail).
  BOOL LoadQVView(const std::string& fileName);
  // A message box through the main window (logged when there is none).
  int ShowBox(const std::string& text, const char* caption, UINT type, int suppressedAnswer);

  void SetMainWindow(CQuorWnd* window);
  CQuorWnd* GetMainWindow() const { return m_pMainWnd; }
  CFullConfiguration* GetConfiguration() const { return m_pConfig.get(); }
  CPrinterList* GetPrinterList() const { return m_pPrinterList.get(); }
  platform::Spooler& GetSpooler() const { return m_spooler; }
  CQVViewHandler& GetRenderer() { return m_viewHandler; }
  CFilePrintQueue& GetFilePrintQueue() { return m_filePrintQueue; }
  CEventRegistry& GetEvents() { return m_events; }
  // The bound on documents open at the print system: "MaxOpenDocuments", and below the local
  // scheduler's "MaxClients" where its configuration can be read.
  void SetDocumentBound();
  static constexpr int kSchedulerClientsKept = 10;
  // What the connections get: built with the configuration, completed by the printer list.
  const CClientContext& GetContext() const { return m_context; }
  std::recursive_mutex& ConfigLock() { return m_configLock; }
  std::size_t GetListenerCount();
  // Where the client listens, for the service's status: "port 4000 on every address", or "port
  // 4000 on 192.0.2.10 (once the address is up), 127.0.0.1"; empty when nothing listens.
  std::string DescribeListeners();

  // Command-line options (set by ParseOptions).
  std::string m_strGuiAddress;
  int m_nRmtPort = 4000;
  BOOL m_bGuiMode = FALSE;
  BOOL m_bConfigOnly = FALSE;
  // /config with nothing to do before the sheet (no /rr, /e1): Init reads the printers off the
  // loop's thread and the sheet opens once they are read.
  BOOL m_bSheetAfterPrinters = FALSE;
  BOOL m_bQuiet = FALSE;
  BOOL m_bClearCache = FALSE;
  // /rr with /GUI or /config: the client reloads its printers and the program ends; no sheet.
  BOOL m_bReloadOnly = FALSE;
  // /clearCache: the cached printer IDs were cleared (set by Init).
  BOOL m_bCacheCleared = FALSE;
  // The last SetConnectionMode failed on the gateway's settings or connection, not on a listener.
  BOOL m_bGatewayFault = FALSE;

 private:
  void BuildContext();
  // The printer list's objects, not yet read; then its first build (asks the print system).
  void MakePrinterList();
  BOOL InitializePrinterList();
  // Gives the connections the printer list, and the reply commands the main window and the
  // message box.
  void InstallReplies();
  CurrentPrinterChoice GetCurrentPrinterChoice();
  // What ConfigChanged does; from any thread. FALSE when the printers could not be read.
  BOOL ReloadConfiguration();
  // Queues ReloadConfiguration for the `change`-th change announced; while the printers cannot
  // be read it is tried again after `pause`, doubled each time up to kLastConfigRetry, until it
  // succeeds or a later change is announced. FALSE when the reloads are stopped.
  BOOL QueueConfigurationReload(std::uint64_t change, std::chrono::seconds pause);
  static constexpr std::chrono::seconds kFirstConfigRetry{2};
  static constexpr std::chrono::seconds kLastConfigRetry{30};

  std::unique_ptr<platform::Spooler> m_pOwnSpooler;
  platform::Spooler& m_spooler;
  std::atomic<bool> m_bStopping{false};
  // Output files of PDF and PostScript jobs waiting to be printed; outlives the connections.
  CFilePrintQueue m_filePrintQueue;
  // The job memory all connections share; outlives them.
  std::unique_ptr<CJobMemoryBudget> m_pMemoryBudget;
  // The answers all connections hold that their peers have not taken yet; outlives them.
  std::unique_ptr<CJobMemoryBudget> m_pUnsentMemory;
  // The disk space of the command-1 spool files and their extractions, all connections together.
  CSpoolSpace m_spoolSpace;
  // The threads that write raw jobs to the print system, and the bound on open documents.
  CDocumentWorkers m_documentWorkers;
  // The connections' reads of the print system: a job header's default printer, and the current
  // printer of the printer lists.
  CPrintSystemReads m_printSystemReads{"current printer"};
  // The reloads of the printer list (a peer's command 242, the user's), one at a time.
  CPrintSystemReads m_printerListReloads{"printer list reload", 1, CPrintSystemReads::Timing::EachCall};
  // How many configuration changes of other processes were announced.
  std::atomic<std::uint64_t> m_configChanges{0};
  CEventRegistry m_events;
  // The in-process library's connection table (it outlives the core); null elsewhere.
  IViewJobConnections* m_pViewJobConnections = nullptr;
  CQuorWnd* m_pMainWnd = nullptr;
  std::recursive_mutex m_listenerLock;
  std::vector<std::unique_ptr<CRecSocket>> m_listeners;
  // Listeners of a "BoundIPs" address that the machine does not have yet (at boot, before the
  // network is configured): bound on timer 1 once it appears.
  std::vector<CRecSocket*> m_waitingListeners;
  std::mutex m_tempFileLock;
  std::list<std::string> m_tempFiles;
  std::unique_ptr<CFullConfiguration> m_pConfig;
  std::recursive_mutex m_configLock;
  CQVViewHandler m_viewHandler;
  // What the printer list reads of the configuration; outlives the list.
  std::unique_ptr<CPrinterListConfig> m_pPrinterListConfig;
  std::unique_ptr<CPrinterList> m_pPrinterList;
  std::unique_ptr<CPrinterListSource> m_pPrinterSource;
  std::unique_ptr<CConfigChangeNotifier> m_pNotifier;
  std::shared_ptr<CPrinterListPropertySource> m_pPropertySource;
  // Status reads of the connections, on threads of their own over the property source.
  std::shared_ptr<CPrinterStatusReads> m_pStatusReads;
  int m_nTrashingLock = 0;
  BOOL m_bClientRunning = FALSE;
  CServiceCommands m_commands;
  std::unique_ptr<CRemoteConfiguration> m_pRemoteConfig;
  CClientContext m_context;
  std::chrono::milliseconds m_shutdownDeadline{10000};
  BOOL m_bSettingsPrintersUnread = FALSE;
  // Held while the core exists: what its threads post back checks it first.
  std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

// The process runs with effective user id 0.
BOOL IsCurrentUserAdmin();
