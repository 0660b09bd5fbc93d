#include "desktop/app/DesktopApp.h"

#include "app/core/QuorWnd.h"
#include "app/service/ServiceInstaller.h"
#include "foundation/log/DebugLog.h"
#include "foundation/modules/ClientBuild.h"
#include "foundation/text/LanguageModule.h"
#include "platform/loop/MessageLoop.h"
#include "platform/system/ProcessNotifier.h"
#include "platform/text/TextConv.h"

namespace {

// The switches of the desktop program; the rest (also /h, /?, /uninstall) starts it normally.
const char* const kUsedSwitches[] = {"GUI", "config", "clearCache", "q",  "p",      "p:",
                                     "e0",  "e1",     "cs",         "cs:", "rr", "install"};

bool IsUsedSwitch(const std::string& name) {
  for (const char* used : kUsedSwitches)
    if (platform::EqualsNoCaseAscii(name, used)) return true;
  return false;
}

}  // namespace

void CDesktopApp::LogIgnoredSwitches() {
  const CCmdLineHelper& cmdLine = CommandLine();
  for (std::size_t i = 0; i < cmdLine.GetSwitchCount(); ++i) {
    const std::string& name = cmdLine.GetSwitch(i).name;
    if (!IsUsedSwitch(name))
      LogMessage(LOG_INFO, "QvnclntApp", "Switch /%s ignored", CCmdLineHelper::MaskSwitchForLog(name).c_str());
  }
}

BOOL CDesktopApp::HandOverToRunningClient() {
  const CCmdLineHelper& cmdLine = CommandLine();
  for (const char* mode : {"GUI", "config", "clearCache", "rr", "install"})
    if (cmdLine.HasSwitch(mode)) return FALSE;
  // Posted, never sent: a client that does not answer cannot hold this start. Only the desktop
  // program's window counts: the library in another program (a remote-desktop client) runs beside
  // this one and has no listener to give.
  if (!platform::ProcessNotifier::PostToTitle(kHiddenWindowTitle, HiddenWindowClass(ClientBuild::Desktop),
                                              WM_SYSCOMMAND, IDM_CONFIGURATION, 0))
    return FALSE;
  LogMessage(LOG_WARNING, "QvnclntApp", "The client already runs for this user: its settings are shown instead");
  return TRUE;
}

BOOL CDesktopApp::InitInstance(int argc, char** argv) {
  SelectLanguageModule();
  ParseCommandLine(argc, argv);
  LogIgnoredSwitches();
  // A second start (the menu entry once autostart has started the client) opens the running
  // client's settings and ends: a second client would only find its port taken.
  if (HandOverToRunningClient()) {
    EndWithoutStartUp();
    return FALSE;
  }
  const BOOL started = StartUp();
  // A start-up that failed (not one that /install, /rr or /clearCache ended) is the program's failure.
  if (!started && !m_bEndedByCommand && !Core().m_bClearCache && GetExitCode() == 0) SetExitCode(EXIT_SVC_STARTUP);
  return started;
}

BOOL CDesktopApp::DoCommandLineActions() {
  if (CommandLine().HasSwitch("rr")) {
    m_bEndedByCommand = TRUE;
    return ReloadAndQuit();
  }
  if (!CQvnclntApp::DoCommandLineActions()) return FALSE;
  if (CommandLine().HasSwitch("install")) {
    // The options have been applied to the client; nothing listens.
    LogMessage(LOG_INFO, "QvnclntApp", "/install: the options are applied; the program ends");
    m_bEndedByCommand = TRUE;
    platform::MessageLoop::ForCurrentThread().PostQuit(0);
    return FALSE;
  }
  return TRUE;
}
