// CXHyperLink: a static text that looks and behaves like a link (its own colours, underlined
// while the mouse is over it, the target as tooltip). The Setup page keeps one as the hidden
// control 1092; a click on it does nothing.
#pragma once

#include <QColor>
#include <QLabel>

class CXHyperLink : public QLabel {
 public:
  explicit CXHyperLink(QWidget* parent = nullptr);

  // Also the tooltip. An empty text shows the target.
  void SetURL(const QString& target);
  const QString& GetURL() const { return m_target; }
  // An invalid hover colour takes the palette's highlight colour.
  void SetColours(const QColor& link, const QColor& visited, const QColor& hover = QColor());
  bool IsHovering() const { return m_over; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void ApplyState();

  QColor m_link{0, 0, 238};
  QColor m_visited{85, 26, 139};
  QColor m_hover;
  bool m_over = false;
  bool m_visitedFlag = false;
  QString m_target;
};
