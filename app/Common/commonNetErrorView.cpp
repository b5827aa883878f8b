/*
 * Paints a dark panel with a centred message and a refresh button below it. Both parts are created
 * in the constructor, but they are shown and positioned only from the first paint on. After that,
 * each paint and resize places them again from the current size and text. A click runs the owner's
 * callback and then takes the view off its parent.
 */
#include "Common/commonNetErrorView.h"

#include "Common/dqHoverButton.h"
#include "Common/hexColor.h"
#include "Common/removeFromSuperview.h"
#include "services/localisation/dqBundle.h"

#include <QLabel>
#include <QPainter>

CommonNetErrorView::CommonNetErrorView(QWidget* parent) : QWidget(parent) {
    // The parts exist from the start so that the owner can set the message
    // before the first drawing; they are put in place at the first drawing.
    messageLabel();
    refreshButton();
}

// Creates the label on the first call and returns the same one afterwards. The view is its Qt
// parent and so deletes it.
QLabel* CommonNetErrorView::messageLabel() {
    if (!m_messageLabel) {
        m_messageLabel = new QLabel(this);
        m_messageLabel->setFrameShape(QFrame::NoFrame);
        m_messageLabel->setAutoFillBackground(false);
        m_messageLabel->setTextInteractionFlags(Qt::NoTextInteraction);
        m_messageLabel->setWordWrap(true);
        m_messageLabel->setAlignment(Qt::AlignCenter);
        QFont font = m_messageLabel->font();
        font.setPixelSize(12);
        m_messageLabel->setFont(font);
        QPalette palette = m_messageLabel->palette();
        palette.setColor(QPalette::WindowText, hexColor("#DFECFD", 0.6));
        palette.setColor(QPalette::Window, QColor(255, 255, 255, 0));
        m_messageLabel->setPalette(palette);
    }
    return m_messageLabel;
}

trimbly::DQHoverButton* CommonNetErrorView::refreshButton() {
    if (!m_refreshButton) {
        m_refreshButton = new trimbly::DQHoverButton(this);
        m_refreshButton->setTitle(DQBundle::text("trq_webView_netError_refresh"));
        m_refreshButton->normalBackColor = hexColor("#4650F0", 1);
        m_refreshButton->hoverBackColor = m_refreshButton->normalBackColor;
        m_refreshButton->setLayerBackgroundColor(m_refreshButton->normalBackColor);
        m_refreshButton->setCornerRadius(6);
        setTitleColor(m_refreshButton, Qt::white);
        m_refreshButton->setTitleColor(Qt::white);
        m_refreshButton->normalTitleColor = Qt::white;
        QFont font = m_refreshButton->font();
        font.setPixelSize(12);
        m_refreshButton->setFont(font);
        m_refreshButton->setFixedSize(88, 28);
        connect(m_refreshButton, &QPushButton::clicked, this, &CommonNetErrorView::refreshAction);
    }
    return m_refreshButton;
}

void CommonNetErrorView::refreshAction() {
    // The callback is optional; without one, a click still removes the view.
    if (refreshBlock) {
        refreshBlock();
    }
    removeFromSuperview(this);
}

void CommonNetErrorView::installParts() {
    if (m_installed) {
        return;
    }
    // Must be set before placeParts(), which does nothing while it is false.
    m_installed = true;
    ++m_installs;
    messageLabel()->show();
    refreshButton()->show();
    placeParts();
}

void CommonNetErrorView::placeParts() {
    // A resize can arrive before the first paint, when there is nothing to place yet.
    if (!m_installed) {
        return;
    }
    // Leaves at least 20 pixels on each side: a view 400 wide allows a label of 360. Below 40 the
    // limit stays at 0 instead of going negative.
    const int maxWidth = std::max(0, width() - 40);
    const QSize hint = m_messageLabel->sizeHint();
    const int labelWidth = std::min(hint.width(), maxWidth);
    // The wrapped text needs its height worked out for the width it really gets, as the hint may
    // belong to a wider label.
    const int labelHeight = m_messageLabel->hasHeightForWidth() && labelWidth > 0
                                ? m_messageLabel->heightForWidth(labelWidth)
                                : hint.height();
    const QRect label((width() - labelWidth) / 2, (height() - labelHeight) / 2, labelWidth, labelHeight);
    m_messageLabel->setGeometry(label);
    // QRect's right and bottom edges lie one pixel inside, hence both +1. For a 200-wide label in
    // a 400-wide view, center().x() is 199, so the 88-wide button starts at 199 - 44 + 1 = 156,
    // and it sits 14 pixels below the label.
    m_refreshButton->move(label.center().x() - m_refreshButton->width() / 2 + 1, label.bottom() + 1 + 14);
}

void CommonNetErrorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(20, 20, 20));
    installParts();
    placeParts();  // follows a message set since the last drawing
}

void CommonNetErrorView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeParts();
}
