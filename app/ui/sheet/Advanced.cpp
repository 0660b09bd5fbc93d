/*
 * Builds the Advanced page and moves its values between the configuration and the widgets.
 * OnInitDialog fills the controls under the configuration lock. It then hides or disables whatever
 * the program variant or a restricted user may not change. UpdateConnSvcCheck keeps the Connection
 * Service page of the sheet in step with its check box. OnApply only copies the widget texts out;
 * the sheet's OK checks and applies them.
 */
#include "app/ui/sheet/Advanced.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/ui/UiText.h"
#include "app/ui/decisions/NumberExchange.h"
#include "app/ui/sheet/ParameterProps.h"

CAdvanced::CAdvanced(CParameterProps& sheet) : CMyPropertyPage(IDD_ADVANCED, sheet) {
  auto* layout = new QGridLayout(this);
  m_bandwidthCheck = MakeCheck(1042);
  m_bandwidth = MakeEdit(1041, 7);
  m_port = MakeEdit(1004, 5);
  m_portLabel = MakeLabel(1040, m_port);
  m_useConnSvc = MakeCheck(1074);
  m_close = new QPushButton(UiText(IDD_ADVANCED, 8), this);
  m_close->setObjectName("8");
  m_close->setAutoDefault(false);
  layout->addWidget(m_bandwidthCheck, 0, 0);
  layout->addWidget(m_bandwidth, 0, 1);
  layout->addWidget(m_portLabel, 1, 0);
  layout->addWidget(m_port, 1, 1);
  layout->addWidget(m_useConnSvc, 2, 0, 1, 2);
  const UINT statics[3] = {1096, 1046, 1047};
  for (int i = 0; i < 3; ++i) {
    m_descriptions[i] = new QLabel(this);
    m_descriptions[i]->setObjectName(QString::number(statics[i]));
    m_descriptions[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_descriptions[i], 3 + i, 0, 1, 2);
  }
  layout->setRowStretch(6, 1);
  layout->addWidget(m_close, 7, 1, Qt::AlignRight);
  // Each toggle resets the figure to 0, so unchecking leaves no old bandwidth and checking starts
  // from zero.
  connect(m_bandwidthCheck, &QCheckBox::toggled, this, [this](bool on) {
    m_bandwidth->setText("0");
    m_bandwidth->setEnabled(on);
  });
  connect(m_useConnSvc, &QCheckBox::toggled, this, [this] { UpdateConnSvcCheck(); });
  connect(m_close, &QPushButton::clicked, this, &CAdvanced::OnCloseClient);
}

void CAdvanced::OnCloseClient() {
  // Only the desktop program is ended from here; the other programs' button does nothing.
  if (Services().core.Variant().build != UiBuild::Desktop) {
    return;
  }
  Services().core.CloseClient();
}

void CAdvanced::OnInitDialog() {
  const SheetVariant variant = Services().core.Variant();
  const bool library = variant.build == UiBuild::Library;
  const bool restricted = RestrictedUser();
  {
    std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
    const CConfiguration& config = Services().config.Values();
    // The stored value is divided by 1000 for the page: 64000 shows as 64, and 1500 as 1, because
    // the remainder is dropped.
    const int bandwidth = config.m_nBandwidth / 1000;
    {
      // The blocker keeps the toggle handler from running, which would reset the text to 0 and
      // change the enabled state set just below.
      const QSignalBlocker block(m_bandwidthCheck);
      m_bandwidthCheck->setChecked(bandwidth != 0);
    }
    m_bandwidth->setText(QString::fromStdString(FormatNumberField(bandwidth, false)));
    m_bandwidth->setEnabled(bandwidth != 0);
    m_port->setText(QString::fromStdString(FormatNumberField(config.m_nPort, true)));
    if (const CQVModVer* versions = config.m_pModVer.get()) {
      m_descriptions[0]->setText(QString::fromStdString(versions->GetDescription()));
      m_descriptions[1]->setText(QString::fromStdString(versions->GetViewerDescription()));
      m_descriptions[2]->setText(QString::fromStdString(versions->GetPrintTicketDescription()));
    }
    if (!library) {
      // Blocked so the handler does not add or remove the Connection Service page while the lock
      // is held; UpdateConnSvcCheck does that once, after the lock is released.
      const QSignalBlocker block(m_useConnSvc);
      m_useConnSvc->setChecked((config.m_ConnInfo.m_nConnMode & MODE_CONNSVC) != 0);
    }
  }
  // Only the desktop program can be ended from here, and not by a restricted user or from the
  // settings modes.
  m_close->setEnabled(variant.build == UiBuild::Desktop && !variant.SettingsTool() && !restricted);
  if (library) {
    // No port of its own and no connection service in a host's process.
    m_port->hide();
    m_portLabel->hide();
    // Unchecked in the library build, so OnApply reports useConnSvc as false there.
    m_useConnSvc->setChecked(false);
    m_useConnSvc->setEnabled(false);
  } else {
    UpdateConnSvcCheck();
  }
  // A restricted user still sees the values but can change none of them.
  if (restricted) {
    for (QWidget* control : {static_cast<QWidget*>(m_bandwidth), static_cast<QWidget*>(m_port),
                             static_cast<QWidget*>(m_portLabel), static_cast<QWidget*>(m_bandwidthCheck),
                             static_cast<QWidget*>(m_useConnSvc)}) {
      control->setEnabled(false);
    }
  }
}

void CAdvanced::UpdateConnSvcCheck() {
  bool supported;
  {
    std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
    supported = Services().config.Values().SupportsConnSvc() != FALSE;
  }
  m_useConnSvc->setEnabled(supported);
  // When the configuration does not support the service, the box is disabled and the sheet's pages
  // stay as they are.
  if (!supported) {
    return;
  }
  if (m_useConnSvc->isChecked()) {
    Sheet().AddConnSvcPage();
  } else {
    Sheet().RemoveConnSvcPage();
  }
}

// The texts are copied as typed, not parsed; an uninitialised page is marked so its values are
// skipped.
AdvancedValues CAdvanced::OnApply() const {
  AdvancedValues values;
  values.initialised = IsInitialised();
  values.bandwidthOn = m_bandwidthCheck->isChecked();
  values.bandwidthText = m_bandwidth->text().toStdString();
  values.portText = m_port->text().toStdString();
  values.useConnSvc = m_useConnSvc->isChecked();
  return values;
}
