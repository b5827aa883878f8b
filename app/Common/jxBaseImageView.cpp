/*
 * Lets a left-button drag on the image move the whole window, by the window system or, failing
 * that, by hand in the move handler.
 */
#include "Common/jxBaseImageView.h"

#include <QMouseEvent>
#include <QWindow>

void JXBaseImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    // The window system moves the window when it can; otherwise we follow the
    // pointer ourselves.
    QWindow* handle = window()->windowHandle();
    m_dragging = !(handle && handle->startSystemMove());
    m_pressGlobal = event->globalPosition().toPoint();
    m_windowStart = window()->pos();
    event->accept();
}

void JXBaseImageView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging) {
        QLabel::mouseMoveEvent(event);
        return;
    }
    // Measured from the press in global coordinates, because local ones shift as the window moves.
    // A pointer 10 to the right puts the window 10 right of its start.
    window()->move(m_windowStart + (event->globalPosition().toPoint() - m_pressGlobal));
    event->accept();
}

void JXBaseImageView::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    QLabel::mouseReleaseEvent(event);
}
