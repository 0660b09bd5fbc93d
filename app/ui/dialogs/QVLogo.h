// CQVLogo: paints the client's logo (icon 221) into a control's rectangle.
#pragma once

#include <QPainter>
#include <QRect>

class CQVLogo {
 public:
  virtual ~CQVLogo() = default;
  // Draws the logo at the top-left corner of `rect` (at its bottom-right corner with
  // `alignBottomRight`), mirrored for a right-to-left layout. False when the icon is missing.
  static bool DrawLogo(QPainter& painter, const QRect& rect, bool rightToLeft, bool alignBottomRight = false);
  static constexpr int kLogoSize = 48;
};
