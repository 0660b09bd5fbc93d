#include "channel_library/ui/LibraryToolkit.h"

#include <QApplication>
#include <QEventLoop>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/QuorWnd.h"
#include "app/shell/loop/QtLoopBridge.h"
#include "app/shell/program/QtApplicationHost.h"
#include "channel_library/ui/LibraryUserInterface.h"
#include "foundation/log/DebugLog.h"
#include "platform/loop/MessageLoop.h"
#include "platform/system/ProcessLifeObject.h"

namespace {

constexpr const char* kModule = "QvnclntApp";

// What Abandon leaves to the process's end, still referenced (volatile: the stores are kept).
CLibraryUserInterface* volatile g_pAbandonedUi = nullptr;
CQtApplicationHost* volatile g_pAbandonedApp = nullptr;

// The toolkit's plug-ins (the display's, the input method's) are made once, on the thread of the
// first application object, and stay in the toolkit's own tables until the process ends, long after
// that thread has gone: the toolkit destroys them on the host's thread at the process's end, and
// each gives back its share of the ended thread's toolkit data then. That data was freed under the
// last of them (a read of freed memory, then "corrupted double-linked list" at the end of a host
// whose library had shown a box). An object of that thread kept for the process's life keeps the
// data as long.
void KeepThreadDataForThePlugins() {
  static QObject* const keeper = [] {
    auto* object = new QObject;
    // The host may unload the library before its end, and with it the one reference to the object.
    platform::KeepForTheProcessLife(object);
    return object;
  }();
  (void)keeper;
}

// The toolkit's words when its connection to the display breaks, on the thread that runs it; it
// ends the process right after them.
constexpr char kDisplayEndWarning[] = "The X11 connection broke";

// The toolkit with a display-end handler and its thread (one at a time: the library thread's).
// The toolkit's messages come from its own threads too, which find nothing here.
std::mutex g_displayEndLock;
const CLibraryToolkit::DisplayEndHandler* g_onDisplayEnd = nullptr;
std::thread::id g_displayEndThread;
// The message handler that was there before the toolkit's own (the toolkit's default one).
std::atomic<QtMessageHandler> g_previousHandler{nullptr};
std::once_flag g_handlerInstalled;

// The display-end handler of the calling thread; null when it has none.
const CLibraryToolkit::DisplayEndHandler* DisplayEndHandlerOfThisThread() {
  std::lock_guard<std::mutex> lock(g_displayEndLock);
  return g_displayEndThread == std::this_thread::get_id() ? g_onDisplayEnd : nullptr;
}

void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(QLatin1String(kDisplayEndWarning))) {
    if (const CLibraryToolkit::DisplayEndHandler* handler = DisplayEndHandlerOfThisThread()) {
      const char* display = std::getenv("DISPLAY");
      // Does not return: the caller would end the process.
      (*handler)(message.toStdString(), display != nullptr ? display : "");
    }
  }
  if (const QtMessageHandler previous = g_previousHandler.load()) {
    previous(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
  }
}

}  // namespace

CLibraryToolkit::CLibraryToolkit() {
  const bool hostHasOne = QCoreApplication::instance() != nullptr;
  // The toolkit sets the process's locale from the environment when it starts; the host's stays.
  const char* current = std::setlocale(LC_ALL, nullptr);
  const std::string hostLocale = current != nullptr ? current : "C";
  m_pApp = std::make_unique<CQtApplicationHost>("libQVClnt");
  std::setlocale(LC_ALL, hostLocale.c_str());
  if (!hostHasOne) KeepThreadDataForThePlugins();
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
  // The display may still end while the toolkit goes.
  m_pApp.reset();
  std::lock_guard<std::mutex> lock(g_displayEndLock);
  if (g_onDisplayEnd == &m_onDisplayEnd) {
    g_onDisplayEnd = nullptr;
    g_displayEndThread = std::thread::id();
  }
}

void CLibraryToolkit::SetDisplayEndHandler(DisplayEndHandler handler) {
  m_onDisplayEnd = std::move(handler);
  if (!IsUsable() || !HasDisplay()) return;
  std::call_once(g_handlerInstalled, [] { g_previousHandler = qInstallMessageHandler(&OnToolkitMessage); });
  std::lock_guard<std::mutex> lock(g_displayEndLock);
  g_onDisplayEnd = &m_onDisplayEnd;
  g_displayEndThread = std::this_thread::get_id();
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
  window.SetQuiet(TRUE);
  if (m_pUi) g_pAbandonedUi = m_pUi.release();
  if (m_pApp) g_pAbandonedApp = m_pApp.release();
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
