// CLibraryUserInterface: what the in-process library shows the user from its hidden window: the
// tray icon with its menu and the message boxes of the desktop's toolkit, and the library's own
// settings sheet (three pages, no port, no connection service, no close) and About box.
#pragma once

#include "app/shell/desktop/QtUserInterface.h"
#include "app/ui/CoreSheetServices.h"
#include "app/ui/SettingsUi.h"

class CLibraryUserInterface : public CQtUserInterface, private ISheetBoxes {
 public:
  // `window` and its core outlive the interface, which lives on the window's thread.
  explicit CLibraryUserInterface(CQuorWnd& window);
  ~CLibraryUserInterface() override;

  bool OpenSettings(int page, const std::string& caption) override;
  bool IsSettingsOpen() override;
  void RaiseSettings() override;
  int SettingsPage() override;
  void CloseSettings() override;
  void ShowAbout() override;

  CSettingsUi& Settings() { return m_settings; }

 private:
  // The sheet's boxes are the window's: shown, or logged where nobody would see them.
  int Show(const std::string& text, const char* caption, UINT type, int suppressedAnswer, bool configBox) override;

  CQuorWnd& m_window;
  CCoreSheetServices m_services;
  CSettingsUi m_settings;
};
