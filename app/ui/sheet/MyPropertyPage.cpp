/*
 * Base for the settings pages: each is parented to the sheet and named after its template ID, so
 * the sheet can find a page, and a page its controls, by number. Initialisation is lazy: showEvent
 * calls EnsureInitialised, which runs the page's OnInitDialog once until ClearInitialised resets
 * the flag.
 */
#include "app/ui/sheet/MyPropertyPage.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "app/ui/UiText.h"
#include "app/ui/sheet/ParameterProps.h"

CMyPropertyPage::CMyPropertyPage(UINT templateId, CParameterProps& sheet)
    : QWidget(&sheet), m_templateId(templateId), m_sheet(sheet) {
  setObjectName(QString::number(templateId));
}

// The caption is text 0 of the page's template.
QString CMyPropertyPage::Caption() const { return UiText(m_templateId, 0); }

void CMyPropertyPage::EnsureInitialised() {
  if (!m_initialised) {
    // The flag is set before OnInitDialog runs, so a show event during initialisation does not run
    // it a second time.
    m_initialised = true;
    OnInitDialog();
  }
}

void CMyPropertyPage::showEvent(QShowEvent* event) {
  EnsureInitialised();
  QWidget::showEvent(event);
}

SheetServices& CMyPropertyPage::Services() { return m_sheet.Services(); }

bool CMyPropertyPage::RestrictedUser() { return m_sheet.Services().RestrictedUser(); }

QCheckBox* CMyPropertyPage::MakeCheck(UINT control) {
  auto* check = new QCheckBox(UiText(m_templateId, control), this);
  check->setObjectName(QString::number(control));
  return check;
}

QRadioButton* CMyPropertyPage::MakeRadio(UINT control) {
  auto* radio = new QRadioButton(UiText(m_templateId, control), this);
  radio->setObjectName(QString::number(control));
  return radio;
}

// With a buddy, the label's mnemonic moves focus to that control.
QLabel* CMyPropertyPage::MakeLabel(UINT control, QWidget* buddy) {
  auto* label = new QLabel(UiText(m_templateId, control), this);
  label->setObjectName(QString::number(control));
  if (buddy != nullptr) {
    label->setBuddy(buddy);
  }
  return label;
}

QLineEdit* CMyPropertyPage::MakeEdit(UINT control, int maxLength) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(QString::number(control));
  // A maxLength of 0 or less keeps QLineEdit's default limit.
  if (maxLength > 0) {
    edit->setMaxLength(maxLength);
  }
  return edit;
}
