#include "app/shell/desktop/QtTrayIcon.h"

#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

#include "app/core/QuorWnd.h"

CQtTrayIcon::CQtTrayIcon(HWND window) : m_window(window) {
  connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    OnActivated(reason);
  });
}

CQtTrayIcon::~CQtTrayIcon() { m_icon.hide(); }

bool CQtTrayIcon::IsTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon CQtTrayIcon::StateIcon(int state) {
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Connected: the client's blue; not connected: grey.
    painter.setBrush(state != 0 ? QColor(0x1f, 0x5f, 0xb4) : QColor(0x8a, 0x8a, 0x8a));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), size / 5.0, size / 5.0);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(size * 3 / 4);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Q"));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

bool CQtTrayIcon::Show(int state, const std::string& tip) {
  // Without a tray yet the toolkit puts the icon into the one that starts later; it watches for
  // one only on an X display. Without a display no tray can come: nothing is drawn.
  if (!IsTrayAvailable() && QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  m_icon.setIcon(StateIcon(state));
  m_icon.setToolTip(QString::fromStdString(tip));
  if (!m_icon.isVisible()) m_icon.show();
  return true;
}

bool CQtTrayIcon::Remove() {
  m_icon.hide();
  return true;
}

bool CQtTrayIcon::ShowMenu(const std::vector<TrayMenuItem>& items, const QPoint* where) {
  m_pMenu = std::make_unique<QMenu>();
  m_pMenu->setObjectName(QStringLiteral("197"));
  for (const TrayMenuItem& item : items) {
    QAction* action = m_pMenu->addAction(QString::fromStdString(item.text));
    action->setObjectName(QString::number(item.command));
    const UINT command = item.command;
    // The command runs after the menu has closed, in order with the window's messages.
    connect(action, &QAction::triggered, this,
            [this, command] { QvPostMessage(m_window, WM_COMMAND, static_cast<WPARAM>(command), 0); });
    if (m_pMenu->defaultAction() == nullptr) m_pMenu->setDefaultAction(action);
  }
  m_pMenu->popup(where != nullptr ? *where : QCursor::pos());
  return true;
}

void CQtTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick)
    QvPostMessage(m_window, WM_TRAY_NOTIFY, 0, TRAY_DOUBLE_CLICK);
  else if (reason == QSystemTrayIcon::Context)
    QvPostMessage(m_window, WM_TRAY_NOTIFY, 0, TRAY_CONTEXT_MENU);
}
