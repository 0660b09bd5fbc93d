/*
 * Connects the library's tray and box interface to a settings sheet built for the library variant.
 * The constructor hands the sheet services this object as the sheet's box sink, so the sheet's
 * boxes pass through Show to the window. The settings calls forward to that one sheet, and the
 * About box is shown through it as well.
 */
#include "channel_library/ui/LibraryUserInterface.h"

#include "app/core/QuorWnd.h"
#include "foundation/log/DebugLog.h"

namespace {

SheetVariant LibraryVariant() {
  SheetVariant variant;
  variant.build = UiBuild::Library;
  return variant;
}

}  // namespace

// m_settings is bound from m_services, which is declared before it and so is built first;
// reordering those declarations would bind an unbuilt object.
CLibraryUserInterface::CLibraryUserInterface(CQuorWnd& window)
    : CQtUserInterface(window, window.Core()),
      m_window(window),
      m_services(window.Core(), LibraryVariant(), window.GetSafeHwnd()),
      m_settings(m_services.Bind(*this)) {}

CLibraryUserInterface::~CLibraryUserInterface() = default;

bool CLibraryUserInterface::OpenSettings(int page, const std::string&) {
  // A second open request leaves the open sheet as it is, ignores the requested page and reports
  // success.
  if (m_settings.IsOpen()) return true;
  LogMessage(LOG_INFO, "QuorWnd", "Settings opened at page %d", page);
  return m_settings.OpenSettings(page) != FALSE;
}

bool CLibraryUserInterface::IsSettingsOpen() { return m_settings.IsOpen(); }

void CLibraryUserInterface::RaiseSettings() { m_settings.ActivateSettings(); }

// With no sheet open the page reported is 0.
int CLibraryUserInterface::SettingsPage() { return m_settings.IsOpen() ? m_settings.Sheet()->GetActiveIndex() : 0; }

void CLibraryUserInterface::CloseSettings() { m_settings.CloseSettings(); }

void CLibraryUserInterface::ShowAbout() { m_settings.ShowAbout(); }

// The caption and type pass through unchanged; the last argument plays no part here.
int CLibraryUserInterface::Show(const std::string& text, const char* caption, UINT type, int suppressedAnswer, bool) {
  return m_window.ShowMessageBox(text, caption, type, 0, suppressedAnswer);
}
