/*
 * Tracks hover and left-button presses from Qt's events and paints a rounded background in the
 * widget's own rectangle. A press only records whether the left button went down; the release that
 * follows decides whether the pair counts as a click.
 */
#include "Main/GameAccDetail/gameAccHoverView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

GameAccHoverView::GameAccHoverView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
    setAttribute(Qt::WA_TranslucentBackground);
}

void GameAccHoverView::setBackground(const QColor& color, double cornerRadius) {
    m_background = color;
    m_cornerRadius = cornerRadius;
    update();
}

void GameAccHoverView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    m_hover = true;
    if (hoverStateCallback) {
        hoverStateCallback(true);
    }
}

void GameAccHoverView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    m_hover = false;
    if (hoverStateCallback) {
        hoverStateCallback(false);
    }
}

void GameAccHoverView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void GameAccHoverView::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // Qt keeps sending mouse events here while the button is held, so a release outside the widget
    // still arrives and the rectangle test drops it.
    const bool click =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // The flag is cleared and the event accepted before the signal, so no member is touched after
    // the slots have run.
    m_pressed = false;
    event->accept();
    if (click) {
        emit clicked();
    }
}

void GameAccHoverView::paintEvent(QPaintEvent*) {
    if (m_background.alpha() == 0) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_background);
    p.drawRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
}
