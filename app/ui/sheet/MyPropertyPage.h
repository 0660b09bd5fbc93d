// CMyPropertyPage: a page of the settings sheet. Its controls exist from construction; their
// values are read from the configuration when the page is first shown (OnInitDialog), which
// makes the page initialised. The sheet's OK takes each page's values with its OnApply, which
// carries the page's initialised flag, and applies initialised pages only.
#pragma once

#include <QWidget>

#include "app/ui/decisions/SheetServices.h"

class CParameterProps;
class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;

class CMyPropertyPage : public QWidget {
 public:
  CMyPropertyPage(UINT templateId, CParameterProps& sheet);

  UINT TemplateId() const { return m_templateId; }
  QString Caption() const;
  bool IsInitialised() const { return m_initialised; }
  // The page left the sheet: its values are read again when it comes back.
  void ClearInitialised() { m_initialised = false; }
  void EnsureInitialised();

 protected:
  virtual void OnInitDialog() = 0;
  void showEvent(QShowEvent* event) override;

  SheetServices& Services();
  CParameterProps& Sheet() { return m_sheet; }
  bool RestrictedUser();

  // Controls named after their dialog numbers, with the page's texts.
  QCheckBox* MakeCheck(UINT control);
  QRadioButton* MakeRadio(UINT control);
  QLabel* MakeLabel(UINT control, QWidget* buddy = nullptr);
  QLineEdit* MakeEdit(UINT control, int maxLength = 0);

 private:
  UINT m_templateId;
  CParameterProps& m_sheet;
  bool m_initialised = false;
};
