/*
 * Does by hand what a frameless window gets from no title bar. A press activates and raises it
 * and, if it is movable, starts a drag that the move events follow and the release ends.
 */
#include "Common/zvNoTitleBarBaseWindow.h"

#include <QCloseEvent>
#include <QMouseEvent>

namespace trimbly {

ZVNoTitleBarBaseWindow::ZVNoTitleBarBaseWindow(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags | Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
}

void ZVNoTitleBarBaseWindow::closeEvent(QCloseEvent* event) {
    emit windowWillClose();
    QWidget::closeEvent(event);
}

void ZVNoTitleBarBaseWindow::mousePressEvent(QMouseEvent* event) {
    // A click anywhere makes the window the key window, as a titled one would.
    activateWindow();
    raise();
    if (m_movable && event->button() == Qt::LeftButton) {
        m_dragging = true;
        // With the corner at (100, 50), a press at (130, 90) keeps (30, 40); moving the pointer to
        // (150, 95) then puts the corner at (120, 55).
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QWidget::mousePressEvent(event);
}

void ZVNoTitleBarBaseWindow::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - m_dragOffset);
    }
    QWidget::mouseMoveEvent(event);
}

void ZVNoTitleBarBaseWindow::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}

}  // namespace trimbly
