/*
 * Combines a title, a percentage and a bar, and places them by hand instead of with a Qt layout.
 * The getters create each child on first use, and the setters reach the children through them.
 * Anything that changes a label's text or the widget's size has to be followed by a new placement,
 * since the percentage is aligned by its right edge.
 */
#include "Main/GameAccDetail/gameAccProgressView.h"

#include "Common/appStyle.h"
#include "Common/hexColor.h"
#include "Main/GameAccDetail/gameAccProgressLineView.h"
#include "Main/GameAccDetail/gameAccStyle.h"
#include "services/localisation/dqBundle.h"

#include <QLabel>

GameAccProgressView::GameAccProgressView(QWidget* parent) : QWidget(parent) {
    build();
}

GameAccProgressView::GameAccProgressView(const QRect& frame, QWidget* parent) : QWidget(parent) {
    // Set before build() so that the first placement uses the real size. A widget not yet shown
    // gets its resize event later, so resizeEvent does not meet missing children.
    setGeometry(frame);
    build();
}

void GameAccProgressView::build() {
    // The three getters are called for their side effect: layoutParts uses the child pointers
    // directly and needs them all to exist.
    titleLabel();
    valueLabel();
    progressView();
    layoutParts();
}

QLabel* GameAccProgressView::titleLabel() {
    if (!m_titleLabel) {
        m_titleLabel = new QLabel(DQBundle::text(QStringLiteral("wlm_acc_deatil_accing_text")), this);
        GameAccStyle::makeTextField(m_titleLabel, GameAccStyle::systemFont(12), Qt::white);
    }
    return m_titleLabel;
}

QLabel* GameAccProgressView::valueLabel() {
    if (!m_valueLabel) {
        m_valueLabel = new QLabel(QStringLiteral("0%"), this);
        GameAccStyle::makeTextField(m_valueLabel, GameAccStyle::systemFont(12), Qt::white);
    }
    return m_valueLabel;
}

GameAccProgressLineView* GameAccProgressView::progressView() {
    if (!m_progressView) {
        m_progressView = new GameAccProgressLineView(QRect(0, 0, kBarWidth, kBarHeight), this);
        m_progressView->setTrack(trimbly::appColor(trimbly::AppStyle::Role::text, 0.1), 3);
    }
    return m_progressView;
}

void GameAccProgressView::setProgress(int percent) {
    valueLabel()->setText(QString::number(percent) + QLatin1Char('%'));
    valueLabel()->adjustSize();
    // Going from 9% to 10% widens the label, so it must be moved left to keep its right edge in
    // place.
    layoutParts();
    // 42 becomes 0.42, while 99 becomes 1.0 although the text still reads 99%. The number is not
    // clamped here.
    progressView()->setValue(percent == 99 ? 1.0 : percent / 100.0);
}

void GameAccProgressView::setMultiLink(bool multiLink) {
    titleLabel()->setText(DQBundle::text(multiLink ? QStringLiteral("wlm_acc_deatil_accing_mult_text")
                                                   : QStringLiteral("wlm_acc_deatil_accing_text")));
    titleLabel()->adjustSize();
    if (multiLink) {
        progressView()->setColors(hexColor("#868DFF", 1), hexColor("#14F0AF", 1));
    } else {
        // The same pair a new bar starts with, so leaving multi-link restores the initial look.
        progressView()->setColors(trimbly::appColor(trimbly::AppStyle::Role::accent), hexColor("#868DFF", 1));
    }
}

QSize GameAccProgressView::sizeHint() const {
    return {kBarWidth, 30};
}

void GameAccProgressView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

void GameAccProgressView::layoutParts() {
    m_titleLabel->adjustSize();
    m_valueLabel->adjustSize();
    m_titleLabel->move(0, 0);
    m_valueLabel->move(width() - m_valueLabel->width(), 0);
    // The bar keeps its fixed width whatever the widget's; at the hinted height of 30 its top is
    // at 24.
    m_progressView->setGeometry(0, height() - kBarHeight, kBarWidth, kBarHeight);
}
