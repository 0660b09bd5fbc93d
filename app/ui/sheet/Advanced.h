// CAdvanced (page 138 "Advanced"): bandwidth and TCP port, "&Use Connection Service" (which adds
// and removes the Connection Service page), the desktop program's "&Close" and the descriptions
// of the client, the renderer and the print-ticket module.
#pragma once

#include "app/ui/decisions/SheetValues.h"
#include "app/ui/sheet/MyPropertyPage.h"

class QPushButton;

class CAdvanced : public CMyPropertyPage {
 public:
  explicit CAdvanced(CParameterProps& sheet);
  AdvancedValues OnApply() const;
  void UpdateConnSvcCheck();
  // Button 8 "&Close": the desktop program ends; in the other programs nothing happens.
  void OnCloseClient();

 protected:
  void OnInitDialog() override;

 private:
  QCheckBox* m_bandwidthCheck;
  QLineEdit* m_bandwidth;
  QLabel* m_portLabel;
  QLineEdit* m_port;
  QCheckBox* m_useConnSvc;
  QPushButton* m_close;
  QLabel* m_descriptions[3];
};
