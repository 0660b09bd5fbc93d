/*
 * Creates the process's QApplication on the calling thread unless one already exists, passing a
 * -platform argument built from QT_QPA_PLATFORM with offscreen appended as a fallback. The host
 * then answers whether this thread may use the application object, whether a real display was
 * obtained and whether the fallback was taken.
 */
#include "app/shell/program/QtApplicationHost.h"

#include <QApplication>
#include <QThread>

#include <cstdlib>

#include "foundation/log/DebugLog.h"

std::string CQtApplicationHost::PlatformList() {
  const char* configured = std::getenv("QT_QPA_PLATFORM");
  // An unset or empty variable means xcb; "wayland" becomes "wayland;offscreen", and a list that
  // already names offscreen anywhere is left as it is.
  std::string list = configured != nullptr && *configured != '\0' ? configured : "xcb";
  if (list.find("offscreen") == std::string::npos) list += ";offscreen";
  return list;
}

CQtApplicationHost::CQtApplicationHost(const std::string& programName) : m_name(programName) {
  // Another application object exists: the host makes none, and IsUsable later only checks which
  // thread owns it.
  if (QCoreApplication::instance() != nullptr) {
    m_bForeign = true;
    return;
  }
  m_platformSwitch = "-platform";
  m_platform = PlatformList();
  const char* configured = std::getenv("QT_QPA_PLATFORM");
  const std::string chosen = configured != nullptr ? configured : "";
  // Only a configured platform beginning with offscreen or minimal counts as chosen, so IsHeadless
  // reports the fallback and not a deliberate headless run.
  m_bHeadlessChosen = chosen.rfind("offscreen", 0) == 0 || chosen.rfind("minimal", 0) == 0;
  m_argv[0] = m_name.data();
  m_argv[1] = m_platformSwitch.data();
  m_argv[2] = m_platform.data();
  m_argc = 3;
  m_pApp = std::make_unique<QApplication>(m_argc, m_argv);
  // The hidden window is no toolkit window: the last sheet or box that closes ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  LogMessage(LOG_INFO, "QvnclntApp", "User interface on the %s platform",
             QGuiApplication::platformName().toUtf8().constData());
}

CQtApplicationHost::~CQtApplicationHost() = default;

bool CQtApplicationHost::IsUsable() const {
  return m_pApp != nullptr || (QCoreApplication::instance() != nullptr &&
                               QCoreApplication::instance()->thread() == QThread::currentThread() &&
                               qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr);
}

bool CQtApplicationHost::HasDisplay() const {
  if (!IsUsable()) return false;
  const QString name = QGuiApplication::platformName();
  return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

bool CQtApplicationHost::IsHeadless() const {
  if (m_pApp == nullptr) return false;
  return !m_bHeadlessChosen && !HasDisplay();
}
