// CQtUserInterface: the hidden window's user interface on the toolkit: message boxes (shown on the
// toolkit's thread, also when another thread asks), the tray icon with its menu, the settings
// sheet and the About box.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/core/UserInterface.h"
#include "app/shell/desktop/QtTrayIcon.h"

class CQvnclntAppImp;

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

  CQtTrayIcon& Tray() { return m_tray; }
  QWidget* Settings() const { return m_pSettings.data(); }
  QWidget* About() const { return m_pAbout.data(); }

 private:
  CQuorWnd& m_window;
  CQvnclntAppImp& m_core;
  CQtTrayIcon m_tray;
  QPointer<QWidget> m_pSettings;
  QPointer<QWidget> m_pAbout;
};
