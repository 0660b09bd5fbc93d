// CQtUserInterface: the hidden window's user interface on the toolkit: message boxes (shown on the
// toolkit's thread, also when another thread asks), the tray icon with its menu, the settings
// sheet over the window's core (its boxes go through the window) and the About box.
#pragma once

#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "app/core/UserInterface.h"
#include "app/shell/desktop/QtTrayIcon.h"

class CCoreSheetServices;
class CQvnclntAppImp;
class CSettingsUi;
class CWindowSheetBoxes;

class CQtUserInterface : public QObject, public IUserInterface {
 public:
  // `window` and `core` outlive the interface, which lives on the toolkit's thread.
  CQtUserInterface(CQuorWnd& window, CQvnclntAppImp& core);
  ~CQtUserInterface() override;

  int ShowBox(const std::string& text, const std::string& caption, UINT type) override;
  bool IsTrayAvailable() override;
  bool ShowTrayIcon(int state, const std::string& tip) override;
  bool RemoveTrayIcon() override;
  bool ShowTrayMenu(const std::vector<TrayMenuItem>& items) override;
  bool OpenSettings(int page, const std::string& caption) override;
  bool IsSettingsOpen() override;
  void RaiseSettings() override;
  int SettingsPage() override;
  void CloseSettings() override;
  void ShowAbout() override;
  void UpdateStatusText(int state) override;

 private:
  // The sheet's services over the core, made when the sheet first opens (the mode is known then).
  CSettingsUi& SettingsUi();

  CQuorWnd& m_window;
  CQvnclntAppImp& m_core;
  CQtTrayIcon m_tray;
  std::unique_ptr<CWindowSheetBoxes> m_pBoxes;
  std::unique_ptr<CCoreSheetServices> m_pSheetServices;
  std::unique_ptr<CSettingsUi> m_pSettingsUi;
};
