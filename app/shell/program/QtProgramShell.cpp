#include "app/shell/program/QtProgramShell.h"

#include "app/core/QuorWnd.h"
#include "app/shell/desktop/QtUserInterface.h"
#include "app/shell/loop/QtLoopBridge.h"
#include "app/shell/program/QtApplicationHost.h"

CQtProgramShell::CQtProgramShell(CQuorWnd& window, const std::string& programName)
    : m_pApp(std::make_unique<CQtApplicationHost>(programName)) {
  if (m_pApp->IsUsable()) m_pUi = std::make_unique<CQtUserInterface>(window, window.Core());
}

CQtProgramShell::~CQtProgramShell() {
  m_pUi.reset();
  m_pApp.reset();
}

IUserInterface& CQtProgramShell::UserInterface() { return *m_pUi; }

bool CQtProgramShell::HasDisplay() const { return m_pApp->HasDisplay(); }

bool CQtProgramShell::IsHeadless() const { return m_pApp->IsHeadless(); }

int CQtProgramShell::Run(platform::MessageLoop& loop) {
  CQtLoopBridge bridge(loop);
  return bridge.Run();
}

std::unique_ptr<IProgramShell> CreateQtProgramShell(CQuorWnd& window, const std::string& programName) {
  auto shell = std::make_unique<CQtProgramShell>(window, programName);
  // A host's application object on another thread cannot carry this thread's windows.
  if (!shell->IsUsable()) return nullptr;
  return shell;
}

// The toolkit and the libraries below it keep caches for the life of the process, which the leak
// checker of the instrumented builds would report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libxcb\nleak:libX11\n";
}
