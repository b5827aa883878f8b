/*
 * Shows one short message at a time over a view and takes it away after a while. Toasts::show
 * fills a single reusable KWToastView, moves it into the chosen view and starts its timer; dismiss
 * ends the timer and takes the toast out again. While shown, the toast filters its parent's events
 * to stay centred, so the filter has to move along with the parent.
 */
#include "Common/kwToastView.h"

#include "Common/animationClock.h"
#include "Common/appImage.h"
#include "Common/customLabel.h"
#include "Common/removeFromSuperview.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>

using trimbly::AnimationClock;

namespace {

constexpr int kSideInset = 26;
constexpr int kTopInset = 15;
constexpr int kStackHeight = 20;
// 15 * 2 + 20 makes every toast 50 high.
constexpr int kHeight = kTopInset * 2 + kStackHeight;

QWidget* contentViewOf(QWidget* window) {
    // In a main window the toast is centred on the central widget, leaving out tool bars and the
    // status bar.
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget()) {
        return main->centralWidget();
    }
    return window;
}

}  // namespace

KWToastView::KWToastView(AnimationClock& clock) : trimbly::LayerView(nullptr), m_clock(&clock) {
    setupUI();
}

void KWToastView::setupUI() {
    setAttribute(Qt::WA_TranslucentBackground);
    // Clicks go through the toast to what lies under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The dark material of a window-blended effect view.
    setBackgroundColor(QColor(30, 31, 36, 242));
    setCornerRadius(10);
    m_stack = new QWidget(this);
    auto* row = new QHBoxLayout(m_stack);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_statusIcon = new QLabel(m_stack);
    m_statusIcon->setFixedSize(18, 18);
    m_statusIcon->setScaledContents(true);
    m_contentLabel = new CustomLabel(m_stack);
    m_contentLabel->setTextColor(Qt::red);
    m_contentLabel->setAlignment(Qt::AlignCenter);
    QFont font = m_contentLabel->font();
    font.setPixelSize(14);
    m_contentLabel->setFont(font);
    row->addWidget(m_statusIcon, 0, Qt::AlignVCenter);
    row->addWidget(m_contentLabel, 1, Qt::AlignVCenter);
    m_stack->setFixedHeight(kStackHeight);
}

QSize KWToastView::sizeHint() const {
    return QSize(m_stack->sizeHint().width() + 2 * kSideInset, kHeight);
}

namespace trimbly {

Toasts::Toasts(AnimationClock& clock, QObject* parent) : QObject(parent), m_clock(&clock) {}

// The toast is ours while no view holds it (before its first show, and once
// it was dismissed); a view that holds it takes it along when it goes.
Toasts::~Toasts() {
    delete m_toast.data();
}

void Toasts::show(const QString& text, const QString& icon, const QColor& textColor, QWidget* parent,
                  double duration) {
    // The clock is held by a pointer that is tested before use; without a clock the toast could
    // never be timed away.
    if (!m_clock) {
        return;
    }
    if (!m_toast) {
        m_toast = new KWToastView(*m_clock);
    }
    KWToastView* toast = m_toast;
    // Looked up at every show: a default view or window that has gone since the
    // last one is never used.
    QWidget* target = parent;
    if (!target) {
        target = m_defaultParentView;
    }
    // The active window is a last resort, used only when the toast is in no view yet; otherwise it
    // stays where it is.
    if (!target && !toast->parentWidget() && QApplication::activeWindow()) {
        target = contentViewOf(QApplication::activeWindow());
    }
    toast->duration = duration;
    toast->m_contentLabel->setText(text);
    toast->m_statusIcon->setVisible(!icon.isEmpty());
    toast->m_statusIcon->setPixmap(trimbly::appImage(icon, QSize(18, 18)));
    toast->m_contentLabel->setTextColor(textColor);
    if (target && target != toast->parentWidget()) {
        if (toast->parentWidget()) {
            // The old parent must lose the filter before setParent, while parentWidget still names
            // it.
            toast->parentWidget()->removeEventFilter(toast);
        }
        toast->setParent(target);
        target->installEventFilter(toast);
    }
    if (!toast->parentWidget()) {
        return;  // nowhere to show it
    }
    toast->placeInSuperview();
    toast->QWidget::show();
    toast->raise();

    // Drops the earlier countdown so it cannot cut the new message short: shown for 2 s and again
    // 1.5 s later for 2 s, the toast goes at 3.5 s.
    if (toast->m_timer) {
        m_clock->cancel(toast->m_timer);
        toast->m_timer = 0;
    }
    toast->m_timer = m_clock->after(qRound(duration * 1000), toast, [toast] {
        // Cleared first, so dismiss does not cancel a timer that has already fired.
        toast->m_timer = 0;
        toast->dismiss();
    });
}

}  // namespace trimbly

void KWToastView::dismiss() {
    if (m_timer && m_clock) {
        m_clock->cancel(m_timer);
    }
    m_timer = 0;
    if (parentWidget()) {
        // Done before the toast leaves its view, while the parent can still be reached.
        parentWidget()->removeEventFilter(this);
    }
    removeFromSuperview(this);
}

void KWToastView::placeInSuperview() {
    QWidget* superview = parentWidget();
    if (!superview) {
        return;
    }
    // Centred, no wider than the view it is in.
    const int width = std::min(sizeHint().width(), superview->width());
    setGeometry((superview->width() - width) / 2, (superview->height() - kHeight) / 2, width, kHeight);
    // In a narrow view the row gives way, not the insets: a row 100 wide in a view 100 wide is cut
    // to 100 - 52 = 48. The max keeps it from going negative.
    const int stackWidth = std::min(m_stack->sizeHint().width(), std::max(0, width - 2 * kSideInset));
    m_stack->setGeometry((width - stackWidth) / 2, kTopInset, stackWidth, kStackHeight);
}

bool KWToastView::eventFilter(QObject* watched, QEvent* event) {
    // Only a resize of the present parent matters, and the event is passed on, not consumed.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        placeInSuperview();
    }
    return LayerView::eventFilter(watched, event);
}
