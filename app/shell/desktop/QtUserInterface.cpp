#include "app/shell/desktop/QtUserInterface.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/shell/desktop/QtMessageBox.h"
#include "foundation/log/DebugLog.h"

CQtUserInterface::CQtUserInterface(CQuorWnd& window, CQvnclntAppImp& core)
    : m_window(window), m_core(core), m_tray(window.GetSafeHwnd()) {}

CQtUserInterface::~CQtUserInterface() {
  delete m_pSettings.data();
  delete m_pAbout.data();
}

int CQtUserInterface::ShowBox(const std::string& text, const std::string& caption, UINT type) {
  if (QThread::currentThread() == thread()) return ShowQtMessageBox(text, caption, type);
  // Another thread (a server's message) waits for the box shown on the toolkit's thread.
  int answer = 1;
  QMetaObject::invokeMethod(
      this, [&] { answer = ShowQtMessageBox(text, caption, type); }, Qt::BlockingQueuedConnection);
  return answer;
}

bool CQtUserInterface::IsTrayAvailable() { return CQtTrayIcon::IsTrayAvailable(); }

bool CQtUserInterface::ShowTrayIcon(int state, const std::string& tip) { return m_tray.Show(state, tip); }

bool CQtUserInterface::RemoveTrayIcon() { return m_tray.Remove(); }

bool CQtUserInterface::ShowTrayMenu(const std::vector<TrayMenuItem>& items) { return m_tray.ShowMenu(items); }

bool CQtUserInterface::OpenSettings(int page, const std::string& caption) {
  LogMessage(LOG_WARNING, "QuorWnd", "The settings sheet is not available in this build");
  return false;
}

bool CQtUserInterface::IsSettingsOpen() { return !m_pSettings.isNull(); }

void CQtUserInterface::RaiseSettings() {
  if (m_pSettings.isNull()) return;
  m_pSettings->showNormal();
  m_pSettings->raise();
  m_pSettings->activateWindow();
}

int CQtUserInterface::SettingsPage() { return 0; }

void CQtUserInterface::CloseSettings() {
  if (m_pSettings.isNull()) return;
  m_pSettings->hide();
  delete m_pSettings.data();
}

void CQtUserInterface::ShowAbout() {
  if (m_pAbout.isNull()) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("About Quorvane Client"),
                                QStringLiteral("Quorvane Client " QV_VERSION_STRING), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("about"));
    box->setModal(false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_pAbout = box;
  }
  m_pAbout->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  m_pAbout->show();
  m_pAbout->raise();
}
