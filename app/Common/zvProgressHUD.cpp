/*
 * Shows one reusable progress panel over whichever view show() names. show() sets the content,
 * moves the HUD and its event filter to that view, switches the spinner, replaces the dismissal
 * timer and lays out the panel. The filter lets the HUD follow the view's later size changes.
 * dismissView() undoes this in a queued step but does not delete the HUD, so it can be shown
 * again. The clock is held weakly, and timers are touched only while it exists.
 */
#include "Common/zvProgressHUD.h"

#include "Common/animationClock.h"
#include "Common/animationImageView.h"
#include "Common/appImage.h"
#include "Common/customLabel.h"
#include "Common/hexColor.h"
#include "Common/layerView.h"
#include "Common/removeFromSuperview.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

using trimbly::AnimationClock;

ZVProgressHUD::ZVProgressHUD(AnimationClock& clock, QWidget* parent) : QWidget(parent), m_clock(&clock) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The black rounded panel.
    auto* panel = new trimbly::LayerView(this);
    panel->setBackgroundColor(QColor::fromRgbF(0, 0, 0, 0.9f));
    panel->setCornerRadius(12);
    m_contentView = panel;
    m_contentView->setFixedWidth(kContentWidth);

    auto* contentBg = new QVBoxLayout(m_contentView);
    contentBg->setContentsMargins(30, 26, 30, 26);
    contentBg->setSpacing(8);

    m_topIcon = new AnimationImageView(clock, m_contentView);
    m_topIcon->setFixedSize(24, 24);
    m_topIcon->setImage(trimbly::appImage("icon_status_loading", QSize(24, 24)));
    contentBg->addWidget(m_topIcon, 0, Qt::AlignHCenter);

    auto* bottomBg = new QHBoxLayout;
    bottomBg->setSpacing(6);
    m_contentIcon = new QLabel(m_contentView);
    m_contentIcon->setFixedSize(12, 12);
    m_contentIcon->setScaledContents(true);
    m_contentIcon->hide();
    m_contentLabel = new CustomLabel(m_contentView);
    m_contentLabel->setWordWrap(true);
    m_contentLabel->setAlignment(Qt::AlignCenter);
    QFont font = m_contentLabel->font();
    font.setPixelSize(14);
    m_contentLabel->setFont(font);
    m_contentLabel->setTextColor(hexColor("#DFECFD", 0.6));
    bottomBg->addStretch();
    bottomBg->addWidget(m_contentIcon, 0, Qt::AlignVCenter);
    bottomBg->addWidget(m_contentLabel, 0);
    bottomBg->addStretch();
    contentBg->addLayout(bottomBg);
}

void ZVProgressHUD::show(const QString& message, QWidget* parent, const QString& iconName, double seconds) {
    m_contentLabel->setText(message);
    m_contentIcon->setPixmap(trimbly::appImage(iconName, QSize(12, 12)));
    m_contentIcon->setVisible(!iconName.isEmpty());
    // With no parent given, or the same one again, the HUD stays where it is. On a move the filter
    // leaves the old view first, so the HUD no longer hears of that view's events.
    if (parent && parentWidget() != parent) {
        if (parentWidget()) {
            parentWidget()->removeEventFilter(this);
        }
        // setParent hides the widget, which is one reason for the QWidget::show() at the end.
        setParent(parent);
        parent->installEventFilter(this);
    }
    if (parentWidget()) {
        setGeometry(parentWidget()->rect());
    }
    // A status icon marks an outcome ("Done", "Failed"): nothing is in progress
    // any more, so the spinner stops and steps aside. Without one the HUD shows
    // work under way and the spinner turns.
    const bool outcome = !iconName.isEmpty();
    m_topIcon->setVisible(!outcome);
    // The flag records whether the rotation runs, so a second show() for the same kind of message
    // neither restarts nor stops it twice.
    if (outcome && m_topIcon->kw_isAnimating) {
        m_topIcon->kw_isAnimating = false;
        m_topIcon->removeAllAnimations();
    } else if (!outcome && !m_topIcon->kw_isAnimating) {
        m_topIcon->kw_isAnimating = true;
        m_topIcon->startRotation();
    }
    // An earlier message's timer must not end this one: after a show for 2 seconds, a show for 10
    // lasts its full time.
    if (m_dismissTimer && m_clock) {
        m_clock->cancel(m_dismissTimer);
    }
    m_dismissTimer = 0;
    if (seconds > 0 && m_clock) {
        // The clock counts milliseconds, so 1.5 seconds become 1500. Zero means that no timer is
        // pending; the id is cleared before dismissView() so that the timer that has just fired is
        // not cancelled.
        m_dismissTimer = m_clock->after(qRound(seconds * 1000), this, [this] {
            m_dismissTimer = 0;
            dismissView();
        });
    }
    // Needed even if the HUD keeps its size: no resize event comes then, but the new message may
    // change the panel's height.
    placeContent();
    QWidget::show();
    raise();
}

void ZVProgressHUD::dismissView() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_topIcon->kw_isAnimating) {
                m_topIcon->kw_isAnimating = false;
                m_topIcon->removeAllAnimations();
            }
            if (m_dismissTimer && m_clock) {
                m_clock->cancel(m_dismissTimer);
            }
            m_dismissTimer = 0;
            // The filter goes while parentWidget() still names the view; after the removal below
            // that view could not be reached from here.
            if (parentWidget()) {
                parentWidget()->removeEventFilter(this);
            }
            removeFromSuperview(this);
        },
        Qt::QueuedConnection);
}

void ZVProgressHUD::placeContent() {
    // The wrapped label makes the panel's height depend on its width. heightForWidth gives -1 when
    // there is no such dependency, and the size hint is used then. In a HUD 800 wide the panel
    // starts at (800 - 242) / 2 = 279.
    const int h = m_contentView->heightForWidth(kContentWidth) > 0
                      ? m_contentView->heightForWidth(kContentWidth)
                      : m_contentView->sizeHint().height();
    m_contentView->setGeometry((width() - kContentWidth) / 2, (height() - h) / 2, kContentWidth, h);
}

void ZVProgressHUD::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void ZVProgressHUD::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

void ZVProgressHUD::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeContent();
}

bool ZVProgressHUD::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed: it still goes through the base class and on to the view.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}
