#include "channel_library/ui/LibraryToolkit.h"

#include <QApplication>
#include <QEventLoop>

#include <clocale>
#include <string>

#include "app/core/QuorWnd.h"
#include "app/shell/loop/QtLoopBridge.h"
#include "app/shell/program/QtApplicationHost.h"
#include "channel_library/ui/LibraryUserInterface.h"
#include "foundation/log/DebugLog.h"
#include "platform/loop/MessageLoop.h"

namespace {

constexpr const char* kModule = "QvnclntApp";

// What Abandon leaves to the process's end, still referenced (volatile: the stores are kept).
CLibraryUserInterface* volatile g_pAbandonedUi = nullptr;
CQtApplicationHost* volatile g_pAbandonedApp = nullptr;

}  // namespace

CLibraryToolkit::CLibraryToolkit() {
  const bool hostHasOne = QCoreApplication::instance() != nullptr;
  // The toolkit sets the process's locale from the environment when it starts; the host's stays.
  const char* current = std::setlocale(LC_ALL, nullptr);
  const std::string hostLocale = current != nullptr ? current : "C";
  m_pApp = std::make_unique<CQtApplicationHost>("libQVClnt");
  std::setlocale(LC_ALL, hostLocale.c_str());
  if (!IsUsable()) {
    LogMessage(LOG_INFO, kModule,
               "The host runs a toolkit application of its own on another thread: no tray icon and no settings; "
               "messages go to the log");
  } else if (!HasDisplay()) {
    LogMessage(LOG_INFO, kModule, "No display: no tray icon; messages go to the log");
  } else if (hostHasOne) {
    LogMessage(LOG_INFO, kModule, "The settings use the host's toolkit application");
  }
}

CLibraryToolkit::~CLibraryToolkit() {
  m_pUi.reset();
  m_pApp.reset();
}

bool CLibraryToolkit::IsUsable() const { return m_pApp->IsUsable(); }

bool CLibraryToolkit::HasDisplay() const { return m_pApp->HasDisplay(); }

void CLibraryToolkit::Attach(CQuorWnd& window) {
  if (!IsUsable()) return;
  m_pUi = std::make_unique<CLibraryUserInterface>(window);
  window.SetUserInterface(m_pUi.get());
  window.SetQuiet(HasDisplay() ? FALSE : TRUE);
}

void CLibraryToolkit::Detach(CQuorWnd& window) {
  if (window.GetUserInterface() == m_pUi.get()) window.SetUserInterface(nullptr);
  m_pUi.reset();
}

void CLibraryToolkit::Abandon(CQuorWnd& window) {
  window.SetUserInterface(nullptr);
  LogMessage(LOG_INFO, kModule, "The process ends without FinalizeDLL: the toolkit is left as it is");
  g_pAbandonedUi = m_pUi.release();
  g_pAbandonedApp = m_pApp.release();
}

int CLibraryToolkit::Run(platform::MessageLoop& loop) {
  if (!IsUsable()) return loop.Run();
  CQtLoopBridge bridge(loop);
  return bridge.Run();
}

void CLibraryToolkit::RunUntilStopped(platform::MessageLoop& loop) {
  if (!IsUsable() || m_bStopped) return;
  CQtLoopBridge bridge(loop);
  QEventLoop waiter;
  m_pWaiter = &waiter;
  waiter.exec();
  m_pWaiter = nullptr;
}

void CLibraryToolkit::Stop() {
  m_bStopped = true;
  if (m_pWaiter != nullptr) m_pWaiter->quit();
}
