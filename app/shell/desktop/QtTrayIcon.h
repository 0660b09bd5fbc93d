// CQtTrayIcon: the client's icon in the desktop's tray, with its tip and its menu. A double click
// and a right click reach the hidden window as WM_TRAY_NOTIFY (515, 517); a chosen menu item as
// WM_COMMAND with its command. The toolkit puts the icon back when the tray comes back, and into
// a tray that starts after the icon was shown.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>
#include <string>
#include <vector>

#include "app/core/UserInterface.h"
#include "platform/loop/WindowMessage.h"

class CQtTrayIcon : public QObject {
 public:
  // `window` receives the notifications; it outlives the icon.
  explicit CQtTrayIcon(HWND window);
  ~CQtTrayIcon() override;

  static bool IsTrayAvailable();
  // Shows the icon of `state` (0 not connected, 1 connected) with `tip`, or changes it.
  bool Show(int state, const std::string& tip);
  bool Remove();

  // The menu at `where` (the pointer when null); its first item is the default.
  bool ShowMenu(const std::vector<TrayMenuItem>& items, const QPoint* where = nullptr);

  // The icon of a state as drawn for the tray (16 x 16 and larger).
  static QIcon StateIcon(int state);

 private:
  void OnActivated(QSystemTrayIcon::ActivationReason reason);

  HWND m_window;
  QSystemTrayIcon m_icon;
  std::unique_ptr<QMenu> m_pMenu;
};
