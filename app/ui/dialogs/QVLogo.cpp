/*
 * Paints the logo pixmap at kLogoSize into a rectangle, mirrored for right-to-left layouts, and
 * reports false when there is no icon.
 */
#include "app/ui/dialogs/QVLogo.h"

#include "app/ui/UiText.h"

bool CQVLogo::DrawLogo(QPainter& painter, const QRect& rect, bool rightToLeft, bool alignBottomRight) {
  QPixmap icon = UiIconPixmap(IDI_LOGO, kLogoSize);
  if (icon.isNull()) {
    return false;
  }
  if (rightToLeft) {
    icon = QPixmap::fromImage(icon.toImage().mirrored(true, false));
  }
  QPoint at = rect.topLeft();
  if (alignBottomRight) {
    // QRect::bottomRight is inclusive, hence the -1: a 48-pixel icon in a rectangle spanning 0..99
    // starts at 52 and ends at 99.
    at = rect.bottomRight() - QPoint(icon.width() - 1, icon.height() - 1);
  }
  painter.save();
  painter.drawPixmap(at, icon);
  painter.restore();
  return true;
}
