// The settings user interface of the client programs: the modeless settings sheet and the About
// box, owned by the main window's side of a program. qvn32svc opens the sheet in /config (this
// machine's settings) and /GUI (a running client's, with its address), qvnclnt32 from its tray
// icon, the in-process library from its tray icon and QVCSetupW. The variant of SheetServices'
// core tells the sheet which program shows it.
#pragma once

#include <QPointer>
#include <QString>

#include "app/ui/decisions/SheetServices.h"
#include "app/ui/dialogs/AboutDlg.h"
#include "app/ui/sheet/ParameterProps.h"

class CSettingsUi {
 public:
  explicit CSettingsUi(SheetServices services);
  ~CSettingsUi();
  CSettingsUi(const CSettingsUi&) = delete;
  CSettingsUi& operator=(const CSettingsUi&) = delete;

  // String 42 "Quorvane Client Manager", in /GUI followed by ": " and the address.
  QString Caption() const;
  // Opens the sheet modeless at `page`; an open sheet is left as it is. TRUE.
  BOOL OpenSettings(int page);
  bool IsOpen() const { return !m_sheet.isNull(); }
  // An open sheet is shown normally and brought to the front (a double click on the tray icon, a
  // store that failed after OK).
  void ActivateSettings();
  // WM_SETTINGS_CLOSED: the sheet is hidden and destroyed.
  void CloseSettings();
  // The main window's connection state changed: the Connection Service page shows it.
  void UpdateStatusText(int state);
  CParameterProps* Sheet() const { return m_sheet.data(); }

  // "&About": the one modeless About box, shown topmost with the focus on OK.
  void ShowAbout();

 private:
  std::string ClientDescription();

  SheetServices m_services;
  QPointer<CParameterProps> m_sheet;
  QPointer<CAboutDlg> m_about;
};
