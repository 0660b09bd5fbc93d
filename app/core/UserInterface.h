// IUserInterface: what the hidden main window shows the user where there is a desktop: message
// boxes, the tray icon with its menu, the settings sheet and the About box. The toolkit's side
// lives in app/shell; the window decides what to show and when. The service program has none, and
// the window then logs what it would have shown.
#pragma once

#include <string>
#include <vector>

#include "platform/text/WinTypes.h"

class CQuorWnd;

// The commands of the tray menu and of the main window.
constexpr UINT ID_APP_ABOUT_CMD = 32771;
constexpr UINT ID_TRAY_CONFIGURE = 32772;
constexpr UINT ID_TRAY_CLOSE = 32773;
constexpr UINT ID_TRAY_RELOAD = 32776;
// The About item that the window adds to its system menu.
constexpr UINT IDM_ABOUTBOX = 57664;

// One item of the tray menu: its command and its text with the mnemonic ("Confi&gure").
struct TrayMenuItem {
  UINT command = 0;
  std::string text;
};

class IUserInterface {
 public:
  virtual ~IUserInterface() = default;

  // A modal box; its answer (IDOK, IDYES, IDNO...). `type` is the Windows box type (buttons and
  // icon). The window's messages, sockets and timers are served while it is open.
  virtual int ShowBox(const std::string& text, const std::string& caption, UINT type) = 0;

  // The tray: whether the desktop has one, and the icon (state 0: not connected, 1: connected)
  // with its tip, shown or changed; then removed.
  virtual bool IsTrayAvailable() = 0;
  virtual bool ShowTrayIcon(int state, const std::string& tip) = 0;
  virtual bool RemoveTrayIcon() = 0;
  // The tray menu at the pointer; the first item is the default. A chosen item reaches the window
  // as WM_COMMAND with its command.
  virtual bool ShowTrayMenu(const std::vector<TrayMenuItem>& items) = 0;

  // The settings sheet of the window's core at `page`, modeless, with `caption`. Closing it posts
  // WM_SETTINGS_CLOSED (1: OK, 2: cancel) to the window.
  virtual bool OpenSettings(int page, const std::string& caption) = 0;
  virtual bool IsSettingsOpen() = 0;
  // Shows the open sheet normally and brings it to the front.
  virtual void RaiseSettings() = 0;
  // The open sheet's page, and the sheet closed and deleted.
  virtual int SettingsPage() = 0;
  virtual void CloseSettings() = 0;
  // The About box: one box, shown again when it is open.
  virtual void ShowAbout() = 0;
  // The window's connection state changed (0 not connected, 1 connected): an open sheet's
  // Connection Service page shows it.
  virtual void UpdateStatusText(int /*state*/) {}
};
