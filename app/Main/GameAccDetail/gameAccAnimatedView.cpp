/*
 * Keeps the stacked layers of the central picture: a background holding the sharp and the blurred
 * picture, then the ring, the spinner and the icon in front. Each accessor makes its layer on
 * first use and returns the same one afterwards. build() calls them all, so layoutParts() can use
 * the members without null checks, and a resize only places them again. The ring's two callbacks
 * are passed on through queued calls, so the owner's closures run after the ring's own step has
 * returned.
 */
#include "Main/GameAccDetail/gameAccAnimatedView.h"

#include "Common/hexColor.h"
#include "Main/GameAccDetail/circularProgressBarView.h"
#include "Main/GameAccDetail/gameAccLoadingView.h"
#include "Main/GameAccDetail/gameAccStyle.h"

#include <QLabel>
#include <QMetaObject>
#include <QPointer>

GameAccAnimatedView::GameAccAnimatedView(trimbly::AnimationClock& clock, QWidget* parent)
    : QWidget(parent), m_clock(clock) {
    build();
}

GameAccAnimatedView::GameAccAnimatedView(trimbly::AnimationClock& clock, const QRect& frame, QWidget* parent)
    : QWidget(parent), m_clock(clock) {
    // The widget is still hidden here, so Qt holds the resize event back until the first show. By
    // then build() has made the layers that resizeEvent() lays out.
    setGeometry(frame);
    build();
}

void GameAccAnimatedView::build() {
    // Made in stacking order.
    bgView();
    // Siblings made later lie in front, so moving a call here changes what covers what.
    gameIconView();
    blurImageView();
    effectView();
    progressView();
    accingView();
    iconView();
    layoutParts();
}

QWidget* GameAccAnimatedView::bgView() {
    if (!m_bgView) {
        m_bgView = new QWidget(this);
    }
    return m_bgView;
}

QLabel* GameAccAnimatedView::gameIconView() {
    if (!m_gameIconView) {
        m_gameIconView = new QLabel(bgView());
        m_gameIconView->setScaledContents(true);
    }
    return m_gameIconView;
}

QLabel* GameAccAnimatedView::blurImageView() {
    if (!m_blurImageView) {
        m_blurImageView = new QLabel(bgView());
        m_blurImageView->setScaledContents(true);
        m_blurImageView->hide();
    }
    return m_blurImageView;
}

QWidget* GameAccAnimatedView::effectView() {
    if (!m_effectView) {
        // A child of the blurred picture, so it is shown and hidden with it and needs no switching
        // of its own.
        m_effectView = new QWidget(blurImageView());
        m_effectView->setAutoFillBackground(true);
        QPalette palette = m_effectView->palette();
        palette.setColor(QPalette::Window, hexColor("#000000", 0.4));
        m_effectView->setPalette(palette);
    }
    return m_effectView;
}

CircularProgressBarView* GameAccAnimatedView::progressView() {
    if (!m_progressView) {
        m_progressView =
            new CircularProgressBarView(m_clock, QRect(0, 0, kProgressSide, kProgressSide), this);
        m_progressView->hide();
        QPointer<GameAccAnimatedView> self(this);
        m_progressView->fininskBlock = [self] {
            if (!self) {
                return;
            }
            // The closure is queued with this view as its context: Qt drops it if the view is
            // destroyed first. The ring is hidden before the owner hears the end, so the owner can
            // draw its next state over a cleared centre.
            QMetaObject::invokeMethod(
                self,
                [self] {
                    self->m_progressView->hide();
                    if (self->fininskBlock) {
                        self->fininskBlock();
                    }
                },
                Qt::QueuedConnection);
        };
        m_progressView->progressBlock = [self](int value) {
            if (!self) {
                return;
            }
            QMetaObject::invokeMethod(
                self,
                [self, value] {
                    if (self->progressBlock) {
                        self->progressBlock(value);
                    }
                },
                Qt::QueuedConnection);
        };
    }
    return m_progressView;
}

GameAccLoadingView* GameAccAnimatedView::accingView() {
    if (!m_accingView) {
        m_accingView = new GameAccLoadingView(m_clock, QRect(0, 0, kSpinnerSide, kSpinnerSide), this);
        // Made invisible through its alpha instead of hide(); the page fades it in the same way
        // when acceleration runs.
        m_accingView->setAlphaValue(0);
    }
    return m_accingView;
}

QLabel* GameAccAnimatedView::iconView() {
    if (!m_iconView) {
        m_iconView = new QLabel(this);
        m_iconView->setScaledContents(true);
        GameAccStyle::setAlpha(m_iconView, 0);
    }
    return m_iconView;
}

void GameAccAnimatedView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

void GameAccAnimatedView::layoutParts() {
    const QRect all = rect();
    m_bgView->setGeometry(all);
    m_gameIconView->setGeometry(m_bgView->rect());
    m_blurImageView->setGeometry(m_bgView->rect());
    m_effectView->setGeometry(m_blurImageView->rect());
    // Integer halves: in an 80 by 80 view the ring (64) starts at 8, the spinner (75) at 2 and the
    // icon (50) at 15.
    const auto centred = [&all](int side) {
        return QRect((all.width() - side) / 2, (all.height() - side) / 2, side, side);
    };
    m_progressView->setGeometry(centred(kProgressSide));
    // The spinner turns about its own centre: it paints its turn about the
    // middle of its frame, which every layout puts back here.
    m_accingView->setGeometry(centred(kSpinnerSide));
    m_iconView->setGeometry(centred(kIconSide));
}
