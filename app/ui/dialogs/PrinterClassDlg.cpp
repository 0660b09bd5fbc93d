/*
 * Builds the printer class dialog and checks its OK. A read-only edit shows the shortened printer
 * name. An editable combo lists the sheet's offered classes, sorted without regard to case, and
 * shows either the first one or the printer's current class. accept() refuses text that fails
 * CheckClassText with a box and stays open. Otherwise it records the class in the shared
 * CSheetClasses and keeps the text for GetClass.
 */
#include "app/ui/dialogs/PrinterClassDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/UiText.h"
#include "app/ui/decisions/BoxRule.h"
#include "app/ui/decisions/BoxTypes.h"
#include "foundation/text/StringTable.h"

CPrinterClassDlg::CPrinterClassDlg(const std::string& printerName, const std::string& printerClass,
                                   CSheetClasses& classes, ISheetBoxes& boxes, QWidget* parent)
    : QDialog(parent), m_classes(classes), m_boxes(boxes) {
  setObjectName(QString::number(IDD_PRINTER_CLASS));
  setWindowTitle(UiText(IDD_PRINTER_CLASS, 0));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(UiText(IDD_PRINTER_CLASS, 99001), this);
  label->setObjectName("99001");
  layout->addWidget(label);
  m_name = new QLineEdit(QString::fromStdString(ShortenPrinterName(printerName)), this);
  m_name->setObjectName("1036");
  m_name->setReadOnly(true);
  layout->addWidget(m_name);
  m_combo = new QComboBox(this);
  m_combo->setObjectName("1031");
  m_combo->setEditable(true);
  // NoInsert stops Enter from adding typed text as an item; new classes become items only in
  // accept(), after they pass the check.
  m_combo->setInsertPolicy(QComboBox::NoInsert);
  QStringList offered;
  for (const std::string& c : m_classes.Offered()) {
    offered << QString::fromStdString(c);
  }
  offered.sort(Qt::CaseInsensitive);
  m_combo->addItems(offered);
  if (printerClass.empty()) {
    m_combo->setCurrentIndex(0);
  } else {
    // The index is cleared first, so no list item replaces the edit text, and a class missing from
    // the list still shows.
    m_combo->setCurrentIndex(-1);
    m_combo->setEditText(QString::fromStdString(printerClass));
  }
  layout->addWidget(m_combo);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(UiText(IDD_PRINTER_CLASS, 1), QDialogButtonBox::AcceptRole);
  ok->setObjectName("1");
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(UiText(IDD_PRINTER_CLASS, 2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("2");
  connect(buttons, &QDialogButtonBox::accepted, this, &CPrinterClassDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CPrinterClassDlg::reject);
  layout->addWidget(buttons);
  m_combo->setFocus();
}

void CPrinterClassDlg::accept() {
  const std::string text = m_combo->currentText().toStdString();
  const UINT refused = CheckClassText(text);
  if (refused != 0) {
    ConfigMessageBoxId(m_boxes, refused, MB_ICONWARNING);
    // Only the blanks refusal puts the focus back on the combo; other refusals leave the focus
    // where it was.
    if (refused == IDS_CLASS_NO_BLANKS) {
      m_combo->setFocus();
    }
    return;
  }
  // Only when AddTyped returns true is the last typed class added as a combo item, so one OK adds
  // at most one item.
  if (m_classes.AddTyped(text)) {
    m_combo->addItem(QString::fromStdString(m_classes.Typed().back()));
  }
  m_result = text;
  QDialog::accept();
}
