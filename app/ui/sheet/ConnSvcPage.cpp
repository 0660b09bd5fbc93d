/*
 * Edits the connection-service settings as plain text fields and shows the connection status. The
 * constructor builds six labelled edits. OnInitDialog fills them from the configuration, under its
 * lock, on first show. OnApply returns the raw texts plus whether the server text was modified, so
 * parsing and checks belong to the sheet's apply step. UpdateStatusText refreshes only the status
 * label, and only once the page is initialised.
 */
#include "app/ui/sheet/ConnSvcPage.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

#include "app/ui/decisions/NumberExchange.h"
#include "app/ui/sheet/ParameterProps.h"

CConnSvcPage::CConnSvcPage(CParameterProps& sheet) : CMyPropertyPage(IDD_CONNSVC, sheet) {
  auto* layout = new QFormLayout(this);
  m_server = MakeEdit(1103);
  // Input limits: port and retry take 5 characters; client ID, auth key and keep-alive take 10.
  m_port = MakeEdit(1077, 5);
  m_clientId = MakeEdit(1080, 10);
  m_authKey = MakeEdit(1027, 10);
  m_authKey->setEchoMode(QLineEdit::Password);
  m_keepAlive = MakeEdit(1078, 10);
  m_retry = MakeEdit(1079, 5);
  QLineEdit* edits[] = {m_server, m_port, m_clientId, m_authKey, m_keepAlive, m_retry};
  // Label texts are numbered in the order of edits: server 99001, port 99002, and so on up to
  // retry 99006.
  UINT label = 99001;
  for (QLineEdit* edit : edits) {
    QLabel* text = MakeLabel(label++, edit);
    layout->addRow(text, edit);
    // Labels and edits are both collected so that OnInitDialog enables or disables each pair
    // together.
    m_editable << text << edit;
  }
  // The keep-alive interval is kept, not shown.
  layout->setRowVisible(m_keepAlive, false);
  m_status = new QLabel(this);
  m_status->setObjectName("1044");
  m_status->setWordWrap(true);
  layout->addRow(m_status);
}

void CConnSvcPage::OnInitDialog() {
  const bool mayEdit = !RestrictedUser();
  const int state = Services().core.GetState();
  {
    std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
    const CConfiguration& config = Services().config.Values();
    std::string status;
    // Any non-zero core state is passed as TRUE.
    config.GetConnStatusText(status, state != 0 ? TRUE : FALSE);
    m_status->setText(QString::fromStdString(status));
    const ConnSvcInfo& svc = config.m_ConnInfo.m_ConnSvc;
    m_server->setText(QString::fromStdString(svc.m_strConnServer));
    m_port->setText(QString::fromStdString(FormatNumberField(svc.m_nConnPort, false)));
    m_clientId->setText(QString::fromStdString(FormatNumberField(svc.m_nConnUID, false)));
    m_authKey->setText(QString::fromStdString(FormatNumberField(svc.m_nConnAuthKey, false)));
    m_keepAlive->setText(QString::fromStdString(FormatNumberField(config.m_ConnInfo.m_nKeepAlive, false)));
    m_retry->setText(QString::fromStdString(FormatNumberField(svc.m_nConnWait, false)));
  }
  // Clears the modified flags after filling, so serverModified in OnApply reports only edits the
  // user made afterwards.
  for (QLineEdit* edit : findChildren<QLineEdit*>()) {
    edit->setModified(false);
  }
  for (QWidget* control : m_editable) {
    control->setEnabled(mayEdit);
  }
}

void CConnSvcPage::UpdateStatusText(int state) {
  // Before the first show the label is left unchanged; OnInitDialog sets it from the current
  // state.
  if (!IsInitialised()) {
    return;
  }
  std::string status;
  {
    std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
    Services().config.Values().GetConnStatusText(status, state != 0 ? TRUE : FALSE);
  }
  m_status->setText(QString::fromStdString(status));
  // Repaints at once instead of waiting for the event loop to redraw the label.
  m_status->repaint();
}

ConnSvcValues CConnSvcPage::OnApply() const {
  ConnSvcValues values;
  values.initialised = IsInitialised();
  values.server = m_server->text().toStdString();
  // Only the server text reports whether it was modified; the other fields go out as text only.
  values.serverModified = m_server->isModified();
  values.portText = m_port->text().toStdString();
  values.clientIdText = m_clientId->text().toStdString();
  values.authKeyText = m_authKey->text().toStdString();
  values.keepAliveText = m_keepAlive->text().toStdString();
  values.retryText = m_retry->text().toStdString();
  return values;
}
