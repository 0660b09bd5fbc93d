// CQvnclntApp: the application object of the service program. Parses the command line, lets the
// service part decide what the process does (install, remove, usage, or run), and when it runs,
// creates the hidden main window, starts the core, runs the message loop with idle processing
// until SIGTERM or another quit, and shuts the core down.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/CmdLineHelper.h"
#include "app/core/ProgramShell.h"
#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/service/ServiceInstaller.h"
#include "platform/system/StopSignal.h"

class CQvnclntApp {
 public:
  CQvnclntApp();
  virtual ~CQvnclntApp();

  // Runs the program; returns the process exit code.
  int Main(int argc, char** argv);

  // The user interface of the settings modes (and of the desktop program); without it the
  // program has no desktop and logs its boxes.
  void SetShellFactory(ProgramShellFactory factory) { m_shellFactory = std::move(factory); }

  // The steps of Main.
  virtual BOOL InitInstance(int argc, char** argv);
  // Parses the arguments and hides their secrets from the process list.
  void ParseCommandLine(int argc, char** argv);
  // Decides what the process does: 0 when it is done (installed, removed, the usage or the
  // version shown), non-zero when it runs: as the service (no switch) or in the foreground.
  int DoService();
  // The service's main routine (no switch: systemd starts the program as the service): registers
  // the stop control, runs the start-up on this thread and, when it succeeded, tells systemd the
  // service runs and serves the message loop until it is stopped.
  void ServiceMain();
  // The stop control (SIGTERM from systemd, or Ctrl-C; also ending the desktop program and the
  // settings tool): systemd learns that the service stops, and the message loop ends.
  void ServiceCtrlHandler(int signal);
  BOOL StartUp();
  void ParseOptions();
  virtual BOOL DoCommandLineActions();
  int Run();
  BOOL OnIdle(long count);
  int ExitInstance();

  CQvnclntAppImp& Core() { return *m_pCore; }
  int GetExitCode() const { return m_nExitCode; }

 protected:
  // The program shows a desktop user interface (the service: only as the settings tool).
  virtual bool WantsUserInterface() const;
  // /rr: the client reloads its printers; the program ends.
  BOOL ReloadAndQuit();
  const CCmdLineHelper& CommandLine() const { return m_cmdLine; }
  void SetExitCode(int code) { m_nExitCode = code; }
  // The program ends before its start-up on purpose (it handed over to a running client): no
  // start-up failure.
  void EndWithoutStartUp() { m_bEndsWithoutStartUp = TRUE; }

 private:
  // Watches the stop signals in this thread's loop for ServiceCtrlHandler; TRUE also when they
  // are watched already.
  BOOL RegisterCtrlHandler();
  void CreateShell();
  void ShowUsage();
  // What names the first fault of the command line's words: one that is neither a switch nor the
  // value of a switch that takes one, or a port that is none (PortFault); empty when there is none.
  std::string UsageFault() const;
  // What names the remote-settings port of /p or of /GUI's "host:port" that is no number from
  // kFirstListenPort to kLastListenPort (the range of "Port"); empty when there is none.
  std::string PortFault() const;
  // The port texts of /GUI's "host:port" and then of /p (or "/p:"), in the order they count.
  std::vector<std::string> RemoteSettingsPortTexts() const;
  static std::optional<int> RemoteSettingsPort(const std::string& text);
  void WriteDefPrintStateFromSwitches();
  // What the running service does, for `systemctl status`: its listeners, the gateway it connects
  // out to, and how many printers it has.
  std::string ServiceStatus();

  CCmdLineHelper m_cmdLine;
  int m_nExitCode = 0;
  std::unique_ptr<CQvnclntAppImp> m_pCore;
  std::unique_ptr<CQuorWnd> m_pMainWnd;
  ProgramShellFactory m_shellFactory;
  std::unique_ptr<IProgramShell> m_pShell;
  ServiceSetup m_setup;
  platform::StopSignal m_stopSignal;
  // The loop that the stop control ends (the service's thread's); null until it is registered.
  platform::MessageLoop* m_pServiceLoop = nullptr;
  BOOL m_bStarted = FALSE;
  BOOL m_bEndsWithoutStartUp = FALSE;
};
