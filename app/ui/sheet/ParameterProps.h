// CParameterProps: the modeless settings sheet. Setup, Assignment and Advanced, and Connection
// Service while the client uses the connection service (its check on the Advanced page adds and
// removes it). OK applies all pages or none (ApplySheet) and tells the main window
// (WM_SETTINGS_CLOSED 1); Cancel, Escape and closing change nothing (2). The in-process library's
// sheet cannot be closed from its title bar.
#pragma once

#include <QDialog>

#include "app/core/QuorWnd.h"
#include "app/ui/decisions/ClassRules.h"
#include "app/ui/decisions/SheetServices.h"

class CAdvanced;
class CAssignment;
class CConnSvcPage;
class CMyPropertyPage;
class CSetup;
class QHBoxLayout;
class QPushButton;
class QTabWidget;

class CParameterProps : public QDialog {
 public:
  CParameterProps(SheetServices services, const QString& caption, QWidget* parent = nullptr);
  ~CParameterProps() override;

  SheetServices& Services() { return m_services; }
  CSheetClasses& Classes() { return m_classes; }

  int GetActiveIndex() const;
  void SetActivePage(int index);
  void AddConnSvcPage();
  void RemoveConnSvcPage();
  // OK and Cancel under the pages at their right edge: each as wide as Cancel's text plus 20
  // pixels, Cancel right-most, OK 10 pixels to its left. `showCancel`: Cancel is also shown and
  // enabled, and the sheet ends below the buttons by the pages' left margin.
  void LayoutButtons(bool showCancel);

  // OK: true when the settings were applied and the sheet closed.
  bool OnOK();
  virtual void OnCancel();
  // The sheet was closed with OK but its settings could not be stored: it is shown again with the
  // user's edits, and OK and Cancel work once more.
  void Reopen();
  void UpdateStatusText(int state);

  void accept() override;
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void AddPage(CMyPropertyPage* page);
  void Finish(int how);

  SheetServices m_services;
  SheetVariant m_variant;
  CSheetClasses m_classes;
  QTabWidget* m_tabs;
  QHBoxLayout* m_buttonRow = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
  CSetup* m_setup = nullptr;
  CAssignment* m_assignment = nullptr;
  CAdvanced* m_advanced = nullptr;
  CConnSvcPage* m_connSvc = nullptr;
  bool m_connSvcAdded = false;
  bool m_finished = false;
};
