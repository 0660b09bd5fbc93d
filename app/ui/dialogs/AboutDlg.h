// CAboutDlg (dialog 196 "About Quorvane Client"): the client's description (static 1104) under
// its icon. Shown modally from the system menu, and as one modeless box from the tray menu.
#pragma once

#include <QDialog>
#include <string>

constexpr unsigned IDD_ABOUTBOX = 196;

class CAboutDlg : public QDialog {
 public:
  // `description` empty: the dialog's own text stays (no application core).
  explicit CAboutDlg(const std::string& description, QWidget* parent = nullptr);
  // The modeless box of the tray menu's "&About": a window of its own (no parent), created once
  // and kept; closing it only hides it, and never ends the program.
  static CAboutDlg* CreateModeless(const std::string& description);
  // Shows the box topmost and puts the focus on its OK button.
  void ShowAndFocus();
};
