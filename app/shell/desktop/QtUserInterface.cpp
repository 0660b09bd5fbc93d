/*
 * Implements the hidden window's user interface on the toolkit: boxes, tray calls handed to the
 * tray icon, and a settings sheet made on first use. SettingsUi builds the boxes, the sheet
 * services and the sheet together. Until OpenSettings or ShowAbout has run, the calls that only
 * query or change an existing sheet do nothing or answer "not open" and page 0: IsSettingsOpen,
 * RaiseSettings, SettingsPage, CloseSettings and UpdateStatusText.
 */
#include "app/shell/desktop/QtUserInterface.h"

#include <QCoreApplication>
#include <QThread>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/shell/desktop/QtMessageBox.h"
#include "app/ui/CoreSheetServices.h"
#include "app/ui/SettingsUi.h"
#include "app/ui/WindowSheetBoxes.h"
#include "foundation/modules/ClientBuild.h"

CQtUserInterface::CQtUserInterface(CQuorWnd& window, CQvnclntAppImp& core)
    : m_window(window), m_core(core), m_tray(window.GetSafeHwnd()) {}

// The sheet and the About box go before the services they use.
CQtUserInterface::~CQtUserInterface() { m_pSettingsUi.reset(); }

int CQtUserInterface::ShowBox(const std::string& text, const std::string& caption, UINT type) {
  // On the object's own thread the box runs directly, since a blocking queued call from that same
  // thread would deadlock.
  if (QThread::currentThread() == thread()) return ShowQtMessageBox(text, caption, type);
  // Another thread (a server's message) waits for the box shown on the toolkit's thread.
  int answer = 1;
  // The caller blocks until the lambda has run on the interface's thread, so capturing text,
  // caption and answer by reference stays valid.
  QMetaObject::invokeMethod(
      this, [&] { answer = ShowQtMessageBox(text, caption, type); }, Qt::BlockingQueuedConnection);
  return answer;
}

bool CQtUserInterface::IsTrayAvailable() { return CQtTrayIcon::IsTrayAvailable(); }

bool CQtUserInterface::ShowTrayIcon(int state, const std::string& tip) { return m_tray.Show(state, tip); }

bool CQtUserInterface::RemoveTrayIcon() { return m_tray.Remove(); }

bool CQtUserInterface::ShowTrayMenu(const std::vector<TrayMenuItem>& items) { return m_tray.ShowMenu(items); }

CSettingsUi& CQtUserInterface::SettingsUi() {
  if (!m_pSettingsUi) {
    // The mode flags and the GUI address are read from the core once, at this first opening; later
    // changes in the core do not reach the sheet.
    SheetVariant variant;
    switch (GetClientBuild()) {
      case ClientBuild::Service:
        variant.build = UiBuild::Service;
        break;
      case ClientBuild::Desktop:
        variant.build = UiBuild::Desktop;
        break;
      case ClientBuild::InProcess:
        variant.build = UiBuild::Library;
        break;
    }
    variant.guiMode = m_core.m_bGuiMode != FALSE;
    variant.configOnly = m_core.m_bConfigOnly != FALSE;
    variant.guiAddress = m_core.m_strGuiAddress;
    // The sheet is bound to the services and the boxes, so both are made before it; the destructor
    // releases the sheet first.
    m_pBoxes = std::make_unique<CWindowSheetBoxes>(m_window);
    m_pSheetServices = std::make_unique<CCoreSheetServices>(m_core, variant, m_window.GetSafeHwnd());
    m_pSettingsUi = std::make_unique<CSettingsUi>(m_pSheetServices->Bind(*m_pBoxes));
  }
  return *m_pSettingsUi;
}

bool CQtUserInterface::OpenSettings(int page, const std::string&) {
  // The sheet makes its caption itself (string 42, in /GUI with the address).
  return SettingsUi().OpenSettings(page) != FALSE;
}

bool CQtUserInterface::IsSettingsOpen() { return m_pSettingsUi && m_pSettingsUi->IsOpen(); }

void CQtUserInterface::RaiseSettings() {
  if (m_pSettingsUi) m_pSettingsUi->ActivateSettings();
}

int CQtUserInterface::SettingsPage() {
  CParameterProps* sheet = m_pSettingsUi ? m_pSettingsUi->Sheet() : nullptr;
  // Page 0 when no sheet has been made or the sheet has no active page object.
  return sheet != nullptr ? sheet->GetActiveIndex() : 0;
}

void CQtUserInterface::CloseSettings() {
  if (m_pSettingsUi) m_pSettingsUi->CloseSettings();
}

void CQtUserInterface::ShowAbout() { SettingsUi().ShowAbout(); }

void CQtUserInterface::UpdateStatusText(int state) {
  if (m_pSettingsUi) m_pSettingsUi->UpdateStatusText(state);
}
