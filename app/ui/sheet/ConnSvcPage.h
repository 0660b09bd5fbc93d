// CConnSvcPage (page 187 "Connection Service"): the gateway the client connects out to, and the
// state of that connection. The authentication key is a password field.
#pragma once

#include "app/ui/decisions/SheetValues.h"
#include "app/ui/sheet/MyPropertyPage.h"

class CConnSvcPage : public CMyPropertyPage {
 public:
  explicit CConnSvcPage(CParameterProps& sheet);
  ConnSvcValues OnApply() const;
  // The status text for the main window's connection state.
  void UpdateStatusText(int state);

 protected:
  void OnInitDialog() override;

 private:
  QLineEdit* m_server;
  QLineEdit* m_port;
  QLineEdit* m_clientId;
  QLineEdit* m_authKey;
  QLineEdit* m_keepAlive;
  QLineEdit* m_retry;
  QLabel* m_status;
  QList<QWidget*> m_editable;
};
