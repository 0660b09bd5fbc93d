// CPrinterClassDlg (dialog 134 "Printer Class"): picks or types the class of one printer. The
// classes offered are the sheet's (CSheetClasses); a class typed here is offered by the sheet's
// later class dialogs and joins "PrinterClasses" only with the sheet's OK.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <string>

#include "app/ui/decisions/ClassRules.h"
#include "app/ui/decisions/SheetServices.h"

constexpr UINT IDD_PRINTER_CLASS = 134;

class CPrinterClassDlg : public QDialog {
 public:
  CPrinterClassDlg(const std::string& printerName, const std::string& printerClass, CSheetClasses& classes,
                   ISheetBoxes& boxes, QWidget* parent = nullptr);

  // The class chosen with OK.
  std::string GetClass() const { return m_result; }

  void accept() override;

 private:
  CSheetClasses& m_classes;
  ISheetBoxes& m_boxes;
  QLineEdit* m_name;
  QComboBox* m_combo;
  std::string m_result;
};
