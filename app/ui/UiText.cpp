#include "app/ui/UiText.h"

#include <QPainter>
#include <QPainterPath>

#include "foundation/text/DialogTexts.h"
#include "foundation/text/StringTable.h"

QString UiString(UINT id) { return QString::fromStdString(LoadResString(id)); }

QString UiText(UINT dialog, UINT control) { return UiString(DialogTextId(dialog, control)); }

bool DialogTemplateExists(UINT dialog) { return !LoadResString(DialogTextId(dialog, 0)).empty(); }

QPixmap UiIconPixmap(UINT id, int size) {
  QColor fill;
  switch (id) {
    case IDI_SHEET: fill = QColor(0x1f, 0x5f, 0xa8); break;
    case IDI_LOGO: fill = QColor(0x1f, 0x5f, 0xa8); break;
    case IDI_TRAY_WAITING: fill = QColor(0x9a, 0x9a, 0x9a); break;
    case IDI_TRAY_CONNECTED: fill = QColor(0x2e, 0x8b, 0x3e); break;
    default: return QPixmap();
  }
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // A ring with a tail to the lower right: the client's mark. The logo adds a bar on its left, so
  // that a mirrored logo can be told from a plain one.
  QPainterPath ring;
  ring.addEllipse(QRectF(s * 0.08, s * 0.08, s * 0.72, s * 0.72));
  ring.addEllipse(QRectF(s * 0.24, s * 0.24, s * 0.40, s * 0.40));
  painter.fillPath(ring, fill);
  painter.setPen(QPen(fill, s * 0.14, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(s * 0.60, s * 0.60), QPointF(s * 0.90, s * 0.90));
  if (id == IDI_LOGO) {
    painter.fillRect(QRectF(0, s * 0.80, s * 0.30, s * 0.20), QColor(0xe0, 0x8a, 0x1e));
  }
  return pixmap;
}

QIcon UiIcon(UINT id) {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    icon.addPixmap(UiIconPixmap(id, size));
  }
  return icon;
}
