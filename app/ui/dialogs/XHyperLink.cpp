/*
 * Recolours and underlines the label on mouse enter and leave. Every change goes through
 * ApplyState, which rewrites the palette's text colour and the font's underline from the hover and
 * visited flags.
 */
#include "app/ui/dialogs/XHyperLink.h"

#include <QMouseEvent>

CXHyperLink::CXHyperLink(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  ApplyState();
}

void CXHyperLink::enterEvent(QEnterEvent* event) {
  m_over = true;
  ApplyState();
  QLabel::enterEvent(event);
}

void CXHyperLink::leaveEvent(QEvent* event) {
  m_over = false;
  ApplyState();
  QLabel::leaveEvent(event);
}

// The link opens nothing: the client has no page to show.
void CXHyperLink::mousePressEvent(QMouseEvent* event) { event->accept(); }

void CXHyperLink::ApplyState() {
  QColor colour = m_visitedFlag ? m_visited : m_link;
  if (m_over) {
    // With no hover colour set, the palette's highlight colour is used while the mouse is over the
    // link.
    colour = m_hover.isValid() ? m_hover : palette().color(QPalette::Highlight);
  }
  QPalette p = palette();
  p.setColor(QPalette::WindowText, colour);
  setPalette(p);
  QFont f = font();
  f.setUnderline(m_over);
  setFont(f);
}
