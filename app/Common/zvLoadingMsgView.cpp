/*
 * Builds a centred row of loader and label inside a widget that covers its target. show() picks
 * the target, sizes the overlay to it, fills in the message and returns the overlay to the caller.
 * dismiss() queues both the removal and the deletion, so the caller must drop its pointer once it
 * has called it.
 */
#include "Common/zvLoadingMsgView.h"

#include "Common/animationClock.h"
#include "Common/customLabel.h"
#include "Common/hexColor.h"
#include "Common/jxBallLoadingView.h"
#include "Common/removeFromSuperview.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMainWindow>

namespace {

// For a main window the central widget is taken, which leaves its menu and tool bars uncovered;
// other windows are covered whole.
QWidget* contentViewOf(QWidget* window) {
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget()) {
        return main->centralWidget();
    }
    return window;
}

}  // namespace

ZVLoadingMsgView::ZVLoadingMsgView(trimbly::AnimationClock& clock, QWidget* parent) : QWidget(parent) {
    m_contentView = new QWidget(this);
    auto* contentBg = new QHBoxLayout(m_contentView);
    contentBg->setContentsMargins(0, 0, 0, 0);
    contentBg->setSpacing(32);
    m_topLoadingView = new JXBallLoadingView(clock, m_contentView);
    m_topLoadingView->setFixedSize(48, 24);
    m_contentLabel = new CustomLabel(m_contentView);
    m_contentLabel->setFixedHeight(14);
    m_contentLabel->setAlignment(Qt::AlignCenter);
    QFont font = m_contentLabel->font();
    font.setPixelSize(12);
    m_contentLabel->setFont(font);
    m_contentLabel->setTextColor(hexColor("#838891", 1));
    // The stretches at both ends centre loader and label as a pair. A hidden label takes no room
    // in the layout, so without a message the loader alone is centred.
    contentBg->addStretch();
    contentBg->addWidget(m_topLoadingView, 0, Qt::AlignVCenter);
    contentBg->addWidget(m_contentLabel, 0, Qt::AlignVCenter);
    contentBg->addStretch();
}

ZVLoadingMsgView* ZVLoadingMsgView::show(trimbly::AnimationClock& clock, const QString& message,
                                         QWidget* parent) {
    // The fallback is looked up at each call, so it is the window active now,
    // never one kept from an earlier call that may be gone.
    QWidget* target = parent;
    if (!target && QApplication::activeWindow()) {
        target = contentViewOf(QApplication::activeWindow());
    }
    auto* overlay = new ZVLoadingMsgView(clock, target);
    if (target) {
        overlay->setGeometry(target->rect());
    }
    overlay->m_contentLabel->setText(message);
    overlay->m_contentLabel->setVisible(!message.isEmpty());
    overlay->placeContent();
    // Showing a widget that has no parent would open it as a window of its own.
    if (target) {
        overlay->QWidget::show();
        overlay->raise();
    }
    return overlay;
}

void ZVLoadingMsgView::dismiss() {
    // Queued even on the overlay's own thread, so the overlay outlives the code that calls this.
    QMetaObject::invokeMethod(
        this,
        [this] {
            removeFromSuperview(this);
            deleteLater();
        },
        Qt::QueuedConnection);
}

void ZVLoadingMsgView::placeContent() {
    // As wide as the overlay, centred in it.
    const int h = std::max(m_contentView->sizeHint().height(), 24);
    m_contentView->setGeometry(0, (height() - h) / 2, width(), h);
}

void ZVLoadingMsgView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeContent();
}
