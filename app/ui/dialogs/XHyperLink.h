// CXHyperLink: a static text that looks and behaves like a link (its own colours, underlined
// while the mouse is over it). The Setup page keeps one as the hidden
// control 1092; a click on it does nothing.
#pragma once

#include <QColor>
#include <QLabel>

class CXHyperLink : public QLabel {
 public:
  explicit CXHyperLink(QWidget* parent = nullptr);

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
};
