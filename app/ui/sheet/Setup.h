// CSetup (page 136 "Setup"): the current printer (the system's default, or one of the list) and
// "&Default at server"; the logo is painted in the place of the hidden group 1000.
#pragma once

#include "app/ui/decisions/SheetValues.h"
#include "app/ui/sheet/MyPropertyPage.h"

class CXHyperLink;
class QComboBox;

class CSetup : public CMyPropertyPage {
 public:
  explicit CSetup(CParameterProps& sheet);
  SetupValues OnApply() const;
  // Where the logo is drawn: the rectangle of group 1000, mirrored in a right-to-left layout.
  QRect LogoRect() const;

 protected:
  void OnInitDialog() override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void PlaceLogo();
  // The last row of that printer becomes the current one; without one the selection stays.
  void SelectPrinter(const std::string& name);

  QRadioButton* m_inherit;
  QRadioButton* m_useThis;
  QComboBox* m_printers;
  QCheckBox* m_defaultState;
  QWidget* m_logoPlace;
  CXHyperLink* m_link;
};
