#include "app/service/QvnclntApp.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/service/ConsoleMessage.h"
#include "foundation/DebugLog.h"
#include "foundation/FullConfiguration.h"
#include "platform/loop/MessageLoop.h"
#include "platform/system/Process.h"

namespace {

constexpr std::chrono::seconds kStopDeadline{30};

const char* const kUsage =
    "Qvn32svc /h\n\n"
    "Qvn32svc /install [/e0] [/e1] [/q] [/username <username> [/password <password>]]\n\n"
    "Qvn32svc /uninstall [/q]\n\n"
    "Qvn32svc /config [/cs <client ID>:<authentication key>@<hostname>[:<TCP port>]] [/e0] [/e1] [/q] [/rr]\n\n"
    "Qvn32svc /GUI [<IP address>] [/cs <client ID>:<authentication key>@<hostname>[:<TCP port>]] [/e0] [/e1] "
    "[/p <TCP port>] [/q] [/rr]\n\n"
    "Qvn32svc /clearCache [/q]";

}  // namespace

CQvnclntApp::CQvnclntApp() : m_pCore(std::make_unique<CQvnclntAppImp>()) {
  m_setup = ServiceSetup::FromEnvironment(platform::GetProgramPath());
}

CQvnclntApp::~CQvnclntApp() = default;

int CQvnclntApp::Main(int argc, char** argv) {
  // SIGTERM (and SIGINT) is the stop control: it is held from the very start and reaches the
  // loop as a quit, so that a stop during the start-up ends the program once the loop runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (!InitInstance(argc, argv)) return ExitInstance();
  Run();
  return ExitInstance();
}

void CQvnclntApp::ParseCommandLine(int argc, char** argv) {
  m_cmdLine.ParseCommandLine(argc, argv);
  CCmdLineHelper::HideSecrets(argc, argv);
}

BOOL CQvnclntApp::InitInstance(int argc, char** argv) {
  ParseCommandLine(argc, argv);
  if (DoService() == 0) return FALSE;
  return StartUp();
}

void CQvnclntApp::ShowUsage() { ConsoleMessage(kUsage, "Syntax", MB_ICONINFORMATION, FALSE); }

int CQvnclntApp::DoService() {
  LogMessage(LOG_INFO, "QvnclntApp", "DoService");
  if (m_cmdLine.HasSwitch("h") || m_cmdLine.HasSwitch("?")) {
    ShowUsage();
    m_nExitCode = EXIT_SVC_USAGE;
    return 0;
  }
  if (m_cmdLine.HasSwitch("GUI")) return SettingsUnavailable();
  if (m_cmdLine.HasSwitch("clearCache")) return 1;
  LogMessage(LOG_INFO, "QvnclntApp", "creating");
  const BOOL quiet = m_cmdLine.HasSwitch("q");
  if (m_cmdLine.HasSwitch("uninstall") || m_cmdLine.HasSwitch("deinstall")) {
    m_nExitCode = RemoveService(m_setup, quiet);
    return 0;
  }
  if (m_cmdLine.HasSwitch("install")) {
    m_nExitCode = InstallService(m_setup, m_cmdLine, quiet);
    if (m_nExitCode == EXIT_SVC_SUCCESS || m_nExitCode == EXIT_SVC_LOGON_RIGHT) WriteDefPrintStateFromSwitches();
    return 0;
  }
  if (m_cmdLine.HasSwitch("config")) return SettingsUnavailable();
  if (m_cmdLine.GetSwitchCount() > 0) {
    ShowUsage();
    m_nExitCode = EXIT_SVC_USAGE;
    return 0;
  }
  return 1;  // no switch: run as the service, in the foreground of systemd or of a terminal
}

int CQvnclntApp::SettingsUnavailable() {
  // The settings tool needs a desktop; the service program has none.
  ConsoleMessage("The settings are not part of the service program.", "Error", MB_ICONERROR, FALSE);
  m_nExitCode = EXIT_SVC_USAGE;
  return 0;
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
  }
  if (m_cmdLine.HasSwitch("config")) core.m_bConfigOnly = TRUE;
  if (m_cmdLine.HasSwitch("e1") || m_cmdLine.HasSwitch("e0")) WriteDefPrintStateFromSwitches();
  if (const std::string* port = m_cmdLine.GetSwitchValue("p")) {
    char* end = nullptr;
    long value = std::strtol(port->c_str(), &end, 10);
    if (!port->empty() && *end == '\0' && value >= 2 && value <= 65534)
      core.m_nRmtPort = static_cast<int>(value);
    else
      std::printf("The given port is invalid.\n");
  }
  if (m_cmdLine.HasSwitch("q")) core.m_bQuiet = TRUE;
  if (m_cmdLine.HasSwitch("clearCache")) core.m_bClearCache = TRUE;
}

BOOL CQvnclntApp::DoCommandLineActions() {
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
  LogMessage(LOG_INFO, "QvnclntApp", "QuorClient v%s", QV_VERSION_STRING);
  // A stop that arrived before the loop runs stays pending in the signal descriptor.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  m_signalFd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  if (m_signalFd >= 0) {
    m_signalWatch = loop.Watch(m_signalFd, EPOLLIN, [this, &loop](std::uint32_t) {
      signalfd_siginfo info;
      while (read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        LogMessage(LOG_INFO, "QvnclntApp", "Stop requested (signal %u)", info.ssi_signo);
        loop.PostQuit(0);
      }
    });
  }
  m_pMainWnd = std::make_unique<CQuorWnd>(*m_pCore);
  m_pCore->SetMainWindow(m_pMainWnd.get());
  std::setlocale(LC_CTYPE, "");
  LogMessage(LOG_INFO, "QvnclntApp", "locale: %s", std::setlocale(LC_CTYPE, nullptr));
  ParseOptions();
  if (!m_pCore->InitDefault()) return FALSE;
  if (!DoCommandLineActions()) return FALSE;
  if (!m_pCore->StartListeners()) {
    LogMessage(LOG_ERROR, "QvnclntApp", "Start-up failed: no listener could be started");
    m_nExitCode = EXIT_SVC_MANAGER;
    return FALSE;
  }
  m_bStarted = TRUE;
  return TRUE;
}

BOOL CQvnclntApp::OnIdle(long count) {
  if (count > 0) return FALSE;
  return m_pCore->OnIdle();
}

int CQvnclntApp::Run() {
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  loop.SetIdleHandler([this](long count) { return OnIdle(count); });
  const int code = loop.Run();
  loop.SetIdleHandler({});
  // The stop must end the process even when a worker hangs in a driver or print-system call:
  // past the deadline the process leaves without waiting any longer.
  const int exitCode = m_nExitCode;
  std::thread([exitCode] {
    std::this_thread::sleep_for(kStopDeadline);
    LogMessage(LOG_ERROR, "QvnclntApp", "Shut-down did not finish in time; leaving without waiting");
    _exit(exitCode);
  }).detach();
  return code;
}

int CQvnclntApp::ExitInstance() {
  const int result = m_pCore->Shutdown();
  m_pCore->SetMainWindow(nullptr);
  m_pMainWnd.reset();
  if (m_signalWatch) platform::MessageLoop::ForCurrentThread().Unwatch(m_signalWatch);
  m_signalWatch = 0;
  if (m_signalFd >= 0) close(m_signalFd);
  m_signalFd = -1;
  // A failed start-up of the service is a failure of the process, not a success.
  if (!m_bStarted && m_nExitCode == 0 && !m_pCore->m_bClearCache && m_cmdLine.GetSwitchCount() == 0)
    m_nExitCode = EXIT_SVC_MANAGER;
  return result != 0 ? result : m_nExitCode;
}
