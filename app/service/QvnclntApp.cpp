#include "app/service/QvnclntApp.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "app/core/ClientTexts.h"
#include "app/service/ConsoleMessage.h"
#include "foundation/log/DebugLog.h"
#include "foundation/modules/ClientBuild.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/text/LanguageModule.h"
#include "foundation/text/StringTable.h"
#include "foundation/threads/Privilege.h"
#include "platform/loop/MessageLoop.h"
#include "platform/store/Registry.h"
#include "platform/system/Capabilities.h"
#include "platform/system/Process.h"
#include "platform/system/ServiceManager.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterList.h"

namespace {

constexpr std::chrono::seconds kStopDeadline{30};

const char* const kUsage =
    "Qvn32svc            runs the service in the foreground (as systemd starts it)\n\n"
    "Qvn32svc /h | /? | --help\n\n"
    "Qvn32svc /v | --version\n\n"
    "Qvn32svc /install [/e0] [/e1] [/q] [/username <username> [/password <password>]]\n\n"
    "Qvn32svc /uninstall [/q]\n\n"
    "Qvn32svc /config [/cs <client ID>:<authentication key>@<hostname>[:<TCP port>]] [/e0] [/e1] [/q] [/rr]\n\n"
    "Qvn32svc /GUI [<IP address>] [/cs <client ID>:<authentication key>@<hostname>[:<TCP port>]] [/e0] [/e1] "
    "[/p <TCP port>] [/q] [/rr]\n\n"
    "Qvn32svc /clearCache [/q]";

// Every switch the program knows, as typed after "/" or "-" (the colon forms with their colon).
const char* const kKnownSwitches[] = {
    "h",   "?",          "help", "-help", "v",  "version", "-version", "install", "uninstall", "deinstall", "config",
    "GUI", "clearCache", "q", "e0", "e1", "username", "user:", "password", "password:", "cs", "cs:", "p", "p:", "rr"};

// The switches that take the argument after them (or, in the colon form, the text after the
// colon) as their value.
const char* const kValueSwitches[] = {"GUI", "p", "p:", "cs", "cs:", "username", "user:", "password", "password:"};

bool IsOneOf(const std::string& name, const auto& names) {
  for (const char* known : names)
    if (platform::EqualsNoCaseAscii(name, known)) return true;
  return false;
}

bool IsKnownSwitch(const std::string& name) { return IsOneOf(name, kKnownSwitches); }

}  // namespace

CQvnclntApp::CQvnclntApp() : m_pCore(std::make_unique<CQvnclntAppImp>()) {
  m_setup = ServiceSetup::FromEnvironment(platform::GetProgramPath());
}

CQvnclntApp::~CQvnclntApp() = default;

int CQvnclntApp::Main(int argc, char** argv) {
  // The service installed for a privileged port holds the capability to bind it. It is kept out
  // of the effective set, before any other thread starts and takes this one's set, and the
  // listeners switch it on for their bind alone.
  CPrivilege(true).Disable(platform::kNetBindServiceCapability);
  // SIGTERM (and SIGINT) is the stop control: it is held from the very start and reaches the
  // loop as a quit, so that a stop during the start-up ends the program once the loop runs.
  platform::StopSignal::Hold();
  platform::IgnoreHangup();
  if (!InitInstance(argc, argv)) return ExitInstance();
  Run();
  return ExitInstance();
}

void CQvnclntApp::ParseCommandLine(int argc, char** argv) {
  m_cmdLine.ParseCommandLine(argc, argv);
  CCmdLineHelper::HideSecrets(argc, argv);
}

BOOL CQvnclntApp::InitInstance(int argc, char** argv) {
  SelectLanguageModule();
  ParseCommandLine(argc, argv);
  if (DoService() == 0) return FALSE;
  // No switch: systemd started the program as the service; no dispatcher stands between.
  if (m_cmdLine.GetSwitchCount() == 0) {
    ServiceMain();
    return FALSE;
  }
  return StartUp();
}

void CQvnclntApp::ShowUsage() { ConsoleMessage(kUsage, "Syntax", MB_ICONINFORMATION, FALSE); }

int CQvnclntApp::DoService() {
  LogMessage(LOG_INFO, "QvnclntApp", "DoService");
  for (std::size_t i = 0; i < m_cmdLine.GetSwitchCount(); ++i) {
    const std::string& name = m_cmdLine.GetSwitch(i).name;
    if (IsKnownSwitch(name)) continue;
    LogMessage(LOG_ERROR, "QvnclntApp", "Unknown switch: %s%s",
               CCmdLineHelper::MaskSwitchForLog(name).c_str(), name.empty() ? " (a lone / or -)" : "");
    ShowUsage();
    m_nExitCode = EXIT_SVC_USAGE;
    return 0;
  }
  // A word the command line does not take would otherwise be dropped without a word: "qvn32svc
  // install" would start the service, "/GUI /q ADDRESS" ask 127.0.0.1; a mistyped port would
  // reach the client at another one.
  if (const std::string fault = UsageFault(); !fault.empty()) {
    LogMessage(LOG_ERROR, "QvnclntApp", "%s", fault.c_str());
    ShowUsage();
    m_nExitCode = EXIT_SVC_USAGE;
    return 0;
  }
  if (m_cmdLine.HasSwitch("v") || m_cmdLine.HasSwitch("version") || m_cmdLine.HasSwitch("-version")) {
    std::printf("qvn32svc %s\n", QV_VERSION_STRING);
    std::fflush(stdout);
    m_nExitCode = EXIT_SVC_SUCCESS;
    return 0;
  }
  if (m_cmdLine.HasSwitch("h") || m_cmdLine.HasSwitch("?") || m_cmdLine.HasSwitch("help") ||
      m_cmdLine.HasSwitch("-help")) {
    ShowUsage();
    m_nExitCode = EXIT_SVC_USAGE;
    return 0;
  }
  if (m_cmdLine.HasSwitch("GUI")) return 1;
  if (m_cmdLine.HasSwitch("clearCache")) return 1;
  LogMessage(LOG_INFO, "QvnclntApp", "creating");
  const BOOL quiet = m_cmdLine.HasSwitch("q");
  if (m_cmdLine.HasSwitch("uninstall") || m_cmdLine.HasSwitch("deinstall")) {
    m_nExitCode = RemoveService(m_setup, quiet);
    return 0;
  }
  if (m_cmdLine.HasSwitch("install")) {
    {
      CFullConfiguration config;
      config.Load();
      m_setup.listenPort = config.m_nPort;
    }
    m_nExitCode = InstallService(m_setup, m_cmdLine, quiet);
    if (m_nExitCode == EXIT_SVC_SUCCESS || m_nExitCode == EXIT_SVC_LOGON_RIGHT) WriteDefPrintStateFromSwitches();
    return 0;
  }
  if (m_cmdLine.HasSwitch("config")) return 1;
  if (m_cmdLine.GetSwitchCount() > 0) {
    // Switches that only qualify a mode ("/q", "/e1", "/rr"): the usage alone would not say why.
    std::string given;
    for (std::size_t i = 0; i < m_cmdLine.GetSwitchCount(); ++i) {
      const std::string& name = m_cmdLine.GetSwitch(i).name;
      given += (given.empty() ? "" : " ") + std::string(name.rfind('-', 0) == 0 ? "-" : "/") +
               CCmdLineHelper::MaskSwitchForLog(name);
    }
    LogMessage(LOG_ERROR, "QvnclntApp",
               "No mode switch: %s does nothing without /install, /uninstall, /config, /GUI or /clearCache",
               given.c_str());
    ShowUsage();
    m_nExitCode = EXIT_SVC_USAGE;
    return 0;
  }
  return 1;  // no switch: the service, as systemd (or a terminal) starts it
}

std::string CQvnclntApp::UsageFault() const {
  if (!m_cmdLine.GetIgnoredWords().empty())
    return "Not a switch: " + m_cmdLine.GetIgnoredWords().front() +
           " (a switch begins with / or -)";
  for (std::size_t i = 0; i < m_cmdLine.GetSwitchCount(); ++i) {
    const CmdLineSwitch& entry = m_cmdLine.GetSwitch(i);
    if (!entry.value.empty() && !IsOneOf(entry.name, kValueSwitches))
      return (entry.name.rfind('-', 0) == 0 ? "-" : "/") + entry.name + " takes no value: " + entry.value;
  }
  return PortFault();
}

std::optional<int> CQvnclntApp::RemoteSettingsPort(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < static_cast<long>(kFirstListenPort) ||
      value > static_cast<long>(kLastListenPort))
    return std::nullopt;
  return static_cast<int>(value);
}

std::vector<std::string> CQvnclntApp::RemoteSettingsPortTexts() const {
  std::vector<std::string> texts;
  // "host:port": the client's remote-settings port with its address.
  if (const std::string* address = m_cmdLine.GetSwitchValue("GUI")) {
    if (const std::size_t colon = address->rfind(':'); colon != std::string::npos)
      texts.push_back(address->substr(colon + 1));
  }
  // "/p 5000", or "/p:5000" as "/user:" takes its account.
  if (const std::string* port = m_cmdLine.GetSwitchValue("p")) texts.push_back(*port);
  else if (const std::string* colonPort = m_cmdLine.GetSwitchValue("p:")) texts.push_back(*colonPort);
  return texts;
}

std::string CQvnclntApp::PortFault() const {
  for (const std::string& text : RemoteSettingsPortTexts()) {
    if (!RemoteSettingsPort(text))
      return "The given port is invalid: \"" + text + "\" (a TCP port is " + std::to_string(kFirstListenPort) + " to " +
             std::to_string(kLastListenPort) + "); nothing is done";
  }
  return std::string();
}

void CQvnclntApp::ServiceMain() {
  if (!RegisterCtrlHandler()) {
    LogMessage(LOG_ERROR, "QvnclntApp", "The stop signals cannot be watched: the service does not start");
    m_nExitCode = EXIT_SVC_STARTUP;
    return;
  }
  if (!StartUp()) return;
  platform::NotifyServiceReady(ServiceStatus());
  Run();
}

BOOL CQvnclntApp::RegisterCtrlHandler() {
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  if (m_pServiceLoop == &loop) return TRUE;
  // A stop that arrived before the loop runs stays pending until the loop reads it.
  if (!m_stopSignal.Watch(loop, [this](int signal) { ServiceCtrlHandler(signal); })) return FALSE;
  m_pServiceLoop = &loop;
  return TRUE;
}

void CQvnclntApp::ServiceCtrlHandler(int signal) {
  LogMessage(LOG_INFO, "QvnclntApp", "Stop requested (signal %u)", static_cast<unsigned>(signal));
  platform::NotifyServiceStopping();
  if (m_pServiceLoop) m_pServiceLoop->PostQuit(0);
}

void CQvnclntApp::WriteDefPrintStateFromSwitches() {
  const bool e1 = m_cmdLine.HasSwitch("e1");
  if (!e1 && !m_cmdLine.HasSwitch("e0")) return;
  CFullConfiguration config;
  config.WriteDefPrintState(e1 ? 1 : 0, FALSE);
}

void CQvnclntApp::ParseOptions() {
  CQvnclntAppImp& core = *m_pCore;
  if (const std::string* address = m_cmdLine.GetSwitchValue("GUI")) {
    core.m_strGuiAddress = address->empty() ? "127.0.0.1" : *address;
    core.m_bGuiMode = TRUE;
    if (const std::size_t colon = core.m_strGuiAddress.rfind(':'); colon != std::string::npos) {
      core.m_strGuiAddress.resize(colon);
      if (core.m_strGuiAddress.empty()) core.m_strGuiAddress = "127.0.0.1";
    }
  }
  if (m_cmdLine.HasSwitch("config")) core.m_bConfigOnly = TRUE;
  // Settings read from a client are shown as that client sent them (its versions, its status).
  if (core.m_bGuiMode || core.m_bConfigOnly) CConfiguration::SetSettingsGuiMode(TRUE);
  if (m_cmdLine.HasSwitch("e1") || m_cmdLine.HasSwitch("e0")) WriteDefPrintStateFromSwitches();
  // The port of /p, else of /GUI's "host:port" (the start-up has refused a port that is none).
  for (const std::string& text : RemoteSettingsPortTexts())
    if (const std::optional<int> port = RemoteSettingsPort(text)) core.m_nRmtPort = *port;
  if (m_cmdLine.HasSwitch("q")) core.m_bQuiet = TRUE;
  if (m_cmdLine.HasSwitch("clearCache")) core.m_bClearCache = TRUE;
  if ((core.m_bGuiMode || core.m_bConfigOnly) && m_cmdLine.HasSwitch("rr")) core.m_bReloadOnly = TRUE;
}

BOOL CQvnclntApp::ReloadAndQuit() {
  if (m_pMainWnd->ReloadPrinters()) {
    m_nExitCode = EXIT_SVC_SUCCESS;
  } else {
    // A failure that ends the program with its exit code: an error, not a warning.
    m_pMainWnd->ShowMessageBoxNoCaption(LoadResString(IDS_RELOAD_FAILED), MB_OK | MB_ICONERROR, 0, IDOK);
    m_nExitCode = EXIT_SVC_REMOTE;
  }
  platform::MessageLoop::ForCurrentThread().PostQuit(0);
  return FALSE;  // the program ends here
}

BOOL CQvnclntApp::DoCommandLineActions() {
  if (m_cmdLine.HasSwitch("rr")) return ReloadAndQuit();
  if (m_cmdLine.HasSwitch("e1")) m_pCore->EnableAllPrinters(TRUE);
  if (const std::string* cs = m_cmdLine.GetSwitchValue("cs")) {
    if (CFullConfiguration* config = m_pCore->GetConfiguration()) {
      std::lock_guard<std::recursive_mutex> lock(m_pCore->ConfigLock());
      config->ParseConnSvcOption(cs->c_str());
    }
  }
  return TRUE;
}

BOOL CQvnclntApp::StartUp() {
  // The service part refused it already; the desktop program, which has none, refuses it here.
  if (const std::string fault = PortFault(); !fault.empty()) {
    LogMessage(LOG_ERROR, "QvnclntApp", "%s", fault.c_str());
    m_nExitCode = EXIT_SVC_USAGE;
    return FALSE;
  }
  LogMessage(LOG_INFO, "QvnclntApp", "QuorClient v%s", QV_VERSION_STRING);
  // The service registered its stop control already; the other modes end on it too.
  if (!RegisterCtrlHandler())
    LogMessage(LOG_WARNING, "QvnclntApp", "The stop signals cannot be watched: only the program's own commands end it");
  m_pMainWnd = std::make_unique<CQuorWnd>(*m_pCore);
  m_pCore->SetMainWindow(m_pMainWnd.get());
  // The desktop program's window is found by its title (the plug-in looks for a running client).
  if (IsPerUserBuild()) m_pMainWnd->RegisterTitle();
  std::setlocale(LC_CTYPE, "");
  LogMessage(LOG_INFO, "QvnclntApp", "locale: %s", std::setlocale(LC_CTYPE, nullptr));
  // A damaged machine store stops the start-up: running on defaults would listen where "BoundIPs"
  // forbids and give printers other IDs, without a word. Only a missing store starts afresh.
  if (const std::string damage = platform::RegistryMachineDatabaseDamage(); !damage.empty()) {
    LogMessage(LOG_ERROR, "QvnclntApp", "The settings store %s cannot be read: %s",
               platform::RegistryMachineDatabasePath().c_str(), damage.c_str());
    m_nExitCode = EXIT_SVC_STARTUP;
    return FALSE;
  }
  ParseOptions();
  // /rr shows nothing: no toolkit is started, which would want a display; its messages go to stderr.
  if (WantsUserInterface() && !m_pCore->m_bReloadOnly) CreateShell();
  const bool settingsMode = m_pCore->m_bGuiMode || m_pCore->m_bConfigOnly;
  // A sheet on a display nobody sees would keep the program running unseen for good.
  if (settingsMode && m_pShell && m_pShell->IsHeadless()) {
    LogMessage(LOG_ERROR, "QvnclntApp",
               "No display to show the settings on (DISPLAY is not set, or its X server cannot be reached); "
               "run %s on the desktop of a logged-on user",
               m_pCore->m_bGuiMode ? "/GUI" : "/config");
    m_nExitCode = EXIT_SVC_STARTUP;
    return FALSE;
  }
  m_pCore->m_bSheetAfterPrinters = !m_cmdLine.HasSwitch("rr") && !m_cmdLine.HasSwitch("e1");
  if (!m_pCore->InitDefault()) {
    if (m_pCore->m_bClearCache)
      m_nExitCode = m_pCore->m_bCacheCleared ? EXIT_SVC_SUCCESS : EXIT_SVC_CLEAR_CACHE;
    else if (settingsMode)
      m_nExitCode = EXIT_SVC_STARTUP;
    return FALSE;
  }
  // The settings tool that could not read its client's configuration ends before /rr.
  if (m_pMainWnd->RemoteReadAbandoned()) {
    m_nExitCode = EXIT_SVC_REMOTE;
    return FALSE;
  }
  if (!DoCommandLineActions()) return FALSE;
  if (!m_pCore->StartListeners()) {
    LogMessage(LOG_ERROR, "QvnclntApp", "Start-up failed: %s",
               m_pCore->m_bGatewayFault ? "the gateway connection could not be started"
                                        : "no listener could be started");
    m_nExitCode = EXIT_SVC_STARTUP;
    return FALSE;
  }
  m_bStarted = TRUE;
  return TRUE;
}

std::string CQvnclntApp::ServiceStatus() {
  const std::string listeners = m_pCore->DescribeListeners();
  std::string status = listeners.empty() ? std::string("Not listening") : "Listening on " + listeners;
  if (CFullConfiguration* config = m_pCore->GetConfiguration()) {
    std::lock_guard<std::recursive_mutex> lock(m_pCore->ConfigLock());
    const CQVConnInfo& conn = config->m_ConnInfo;
    if (conn.m_nConnMode & MODE_CONNSVC)
      status += "; connects out to the gateway " + conn.m_ConnSvc.m_strConnServer + ":" +
                std::to_string(conn.m_ConnSvc.m_nConnPort);
  }
  const std::size_t printers = m_pCore->GetPrinterList() ? m_pCore->GetPrinterList()->GetCount() : 0;
  return status + "; " + std::to_string(printers) + (printers == 1 ? " printer" : " printers");
}

bool CQvnclntApp::WantsUserInterface() const { return m_pCore->m_bGuiMode || m_pCore->m_bConfigOnly; }

void CQvnclntApp::CreateShell() {
  if (!m_shellFactory) return;
  m_pShell = m_shellFactory(*m_pMainWnd);
  if (!m_pShell) {
    LogMessage(LOG_WARNING, "QvnclntApp", "No user interface could be started; messages go to the log");
    return;
  }
  m_pMainWnd->SetUserInterface(&m_pShell->UserInterface());
  // Nobody could answer a box without a display: it is logged, as with /q.
  if (!m_pShell->HasDisplay()) {
    LogMessage(LOG_INFO, "QvnclntApp", "No display: messages go to the log");
    m_pMainWnd->SetQuiet(TRUE);
  }
}

BOOL CQvnclntApp::OnIdle(long count) {
  if (count > 0) return FALSE;
  return m_pCore->OnIdle();
}

int CQvnclntApp::Run() {
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  loop.SetIdleHandler([this](long count) { return OnIdle(count); });
  const int code = m_pShell ? m_pShell->Run(loop) : loop.Run();
  loop.SetIdleHandler({});
  // A quit with a code is a failure the program ends on (a gateway that refused the login).
  if (code != 0 && m_nExitCode == 0) m_nExitCode = code;
  platform::NotifyServiceStopping();
  // The stop must end the process even when a worker hangs in a driver or print-system call:
  // past the deadline the process leaves without waiting any longer.
  const int exitCode = m_nExitCode;
  std::thread([exitCode] {
    std::this_thread::sleep_for(kStopDeadline);
    LogMessage(LOG_ERROR, "QvnclntApp", "Shut-down did not finish in time; leaving without waiting");
    platform::ExitNow(exitCode);
  }).detach();
  return code;
}

int CQvnclntApp::ExitInstance() {
  // The settings tool that ended without its settings stored on the client failed.
  if (m_pMainWnd && m_pMainWnd->SettingsNotStored() && m_nExitCode == 0) m_nExitCode = EXIT_SVC_REMOTE;
  // So did the one that could not read the printers to show.
  if (m_pCore->SettingsPrintersUnread() && m_nExitCode == 0) m_nExitCode = EXIT_SVC_STARTUP;
  const int result = m_pCore->Shutdown();
  m_pCore->SetMainWindow(nullptr);
  m_pMainWnd.reset();
  m_pShell.reset();
  m_stopSignal.Close();
  m_pServiceLoop = nullptr;
  // A failed start-up of the service is a failure of the process, not a success.
  if (!m_bStarted && !m_bEndsWithoutStartUp && m_nExitCode == 0 && !m_pCore->m_bClearCache &&
      m_cmdLine.GetSwitchCount() == 0)
    m_nExitCode = EXIT_SVC_STARTUP;
  if (m_nExitCode == EXIT_SVC_STARTUP)
    LogMessage(LOG_ERROR, "QvnclntApp", "Start-up failed; exit code %d", m_nExitCode);
  return result != 0 ? result : m_nExitCode;
}
