/*
 * Builds the bar's two buttons and two spinner panels and switches between them. All four exist
 * from the constructor on and start hidden; a show...State() call then posts a closure that sets
 * the visibility of all four and the run of both spinners, so any state can follow any other.
 * Clicks on the big button are told apart by whether the stop button is hidden, which makes
 * visibility part of the logic and not just of the look. Geometry is worked out in layoutParts()
 * from the bar's current size.
 */
#include "Main/GameAccDetail/gameAccBottomBtnView.h"

#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/hexColor.h"
#include "Common/layerView.h"
#include "Common/zvCustomHoverView.h"
#include "Main/GameAccDetail/gameAccSpinner.h"
#include "Main/GameAccDetail/gameAccStyle.h"
#include "services/localisation/dqBundle.h"

#include <QLabel>
#include <QMetaObject>

namespace {

constexpr int kIconSide = 22;
constexpr int kSpinnerSide = 24;

// The icon lets mouse events through, so that a click or hover on it counts for the button beneath
// it.
QLabel* makeImage(const QString& name, QWidget* parent) {
    auto* image = new QLabel(parent);
    image->setPixmap(trimbly::appImage(name, QSize(kIconSide, kIconSide)));
    image->setFixedSize(kIconSide, kIconSide);
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    return image;
}

// Places a label of its natural height centred vertically between two x.
void placeLabel(QLabel* label, int left, int right, int height) {
    // In a bar 64 high, a label with a natural height of 20 gets y = 22. If right lies left of
    // left, the width becomes 0 instead of negative.
    const int h = label->sizeHint().height();
    label->setGeometry(left, (height - h) / 2, std::max(0, right - left), h);
}

}  // namespace

GameAccBottomBtnView::GameAccBottomBtnView(trimbly::AnimationClock& clock, QWidget* parent)
    : QWidget(parent), m_clock(clock) {
    // All four views must be made before the states and layoutParts() run, since those use the
    // members directly and not the accessors.
    startView();
    accingView();
    stopView();
    stopingView();
    m_startView->hide();
    m_accingView->hide();
    m_stopView->hide();
    m_stopingView->hide();
    layoutParts();
}

ZVCustomHoverView* GameAccBottomBtnView::startView() {
    if (!m_startView) {
        m_startView = new ZVCustomHoverView(this);
        m_startView->setObjectName(QStringLiteral("gamePageAccelerateButton"));
        m_startView->setAccessibleName(QStringLiteral("Accelerate"));
        m_startView->setBackgroundColor(trimbly::appColor(trimbly::AppStyle::Role::accent));
        m_startView->setCornerRadius(kCornerRadius);
        m_startView->setCursor(Qt::PointingHandCursor);
        // The y of 0 is a placeholder; layoutParts() centres the icon once the height is known.
        makeImage(QStringLiteral("play_game_icon"), m_startView)->move(20, 0);
        m_startLabel = new QLabel(DQBundle::text(QStringLiteral("wlm_acc_deatil_plat_game")), m_startView);
        GameAccStyle::makeTextField(m_startLabel, GameAccStyle::systemFont(16), Qt::white);
        m_startLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_startView->hoverStateCallback = [this](bool hover) {
            m_startView->setBackgroundColor(hexColor(hover ? "#757FF5" : "#4650F0", 1));
        };
        connect(m_startView, &ZVCustomHoverView::clicked, this, &GameAccBottomBtnView::accClicked);
    }
    return m_startView;
}

// Makes one rounded panel with a spinner and a text. Spinner and label are references to the
// caller's member pointers, so they are filled in here while the panel itself is returned. The
// panel owns both as their parent.
QWidget* GameAccBottomBtnView::makePanel(GameAccSpinner*& spinner, QLabel*& label, const QString& key) {
    auto* panel = new trimbly::LayerView(this);
    panel->setBackgroundColor(trimbly::appColor(trimbly::AppStyle::Role::text, 0.1));
    panel->setCornerRadius(kCornerRadius);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    spinner = new GameAccSpinner(m_clock, panel);
    spinner->setFixedSize(kSpinnerSide, kSpinnerSide);
    label = new QLabel(DQBundle::text(key), panel);
    GameAccStyle::makeTextField(label, GameAccStyle::systemFont(18), Qt::white);
    return panel;
}

QWidget* GameAccBottomBtnView::accingView() {
    if (!m_accingView) {
        m_accingView =
            makePanel(m_accingImageView, m_accingLabel, QStringLiteral("wlm_acc_deatil_accing_text"));
    }
    return m_accingView;
}

GameAccSpinner* GameAccBottomBtnView::accingImageView() {
    // The spinner is made together with its panel, so the panel is asked for first; the other part
    // accessors below work the same way.
    accingView();
    return m_accingImageView;
}

QWidget* GameAccBottomBtnView::stopingView() {
    if (!m_stopingView) {
        m_stopingView =
            makePanel(m_stopingImageView, m_stopingLabel, QStringLiteral("wlm_acc_deatil_stoping_text"));
    }
    return m_stopingView;
}

GameAccSpinner* GameAccBottomBtnView::stopingImageView() {
    stopingView();
    return m_stopingImageView;
}

ZVCustomHoverView* GameAccBottomBtnView::stopView() {
    if (!m_stopView) {
        m_stopView = new ZVCustomHoverView(this);
        m_stopView->setObjectName(QStringLiteral("gamePageStopButton"));
        m_stopView->setAccessibleName(QStringLiteral("Stop acceleration"));
        m_stopView->setBackgroundColor(trimbly::appColor(trimbly::AppStyle::Role::text, 0.1));
        m_stopView->setCornerRadius(kCornerRadius);
        m_stopView->setCursor(Qt::PointingHandCursor);
        makeImage(QStringLiteral("stop_acc_icon"), m_stopView)->move(24, 0);
        m_accTimeLabel = new QLabel(accTimeStr, m_stopView);
        GameAccStyle::makeTextField(m_accTimeLabel, GameAccStyle::systemFont(16), Qt::white);
        m_accTimeLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The argument is ignored because updateTimeLabel() reads the button's own hover field. A
        // time update during a hover therefore keeps the stop text in place.
        m_stopView->hoverStateCallback = [this](bool) { updateTimeLabel(); };
        connect(m_stopView, &ZVCustomHoverView::clicked, this, &GameAccBottomBtnView::stopAccClicked);
    }
    return m_stopView;
}

QLabel* GameAccBottomBtnView::accTimeLabel() {
    stopView();
    return m_accTimeLabel;
}

QLabel* GameAccBottomBtnView::startLabel() {
    startView();
    return m_startLabel;
}

QLabel* GameAccBottomBtnView::accingLabel() {
    accingView();
    return m_accingLabel;
}

QLabel* GameAccBottomBtnView::stopingLabel() {
    stopingView();
    return m_stopingLabel;
}

// Runs the work in this widget's thread on a later turn of its event loop. Posted calls keep their
// order, so the last requested state wins, and Qt drops those still waiting when the widget is
// destroyed.
void GameAccBottomBtnView::post(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void GameAccBottomBtnView::showStartState() {
    post([this] {
        m_startView->show();
        m_accingView->hide();
        m_stopingView->hide();
        m_stopView->hide();
        m_accingImageView->stopAnimation();
        m_stopingImageView->stopAnimation();
    });
}

void GameAccBottomBtnView::showAcceleratingState() {
    post([this] {
        m_accingView->show();
        m_accingImageView->startAnimation();
        m_startView->hide();
        m_stopingView->hide();
        m_stopView->hide();
        m_stopingImageView->stopAnimation();
    });
}

void GameAccBottomBtnView::showStoppingState() {
    post([this] {
        m_stopingView->show();
        m_stopingImageView->startAnimation();
        m_startView->hide();
        m_accingView->hide();
        m_stopView->hide();
        m_accingImageView->stopAnimation();
    });
}

// Here both buttons show at once. With the stop button visible, a click on the big button opens
// the game instead of starting acceleration.
void GameAccBottomBtnView::showRunningState() {
    post([this] {
        m_startView->show();
        m_stopView->show();
        m_accingView->hide();
        m_stopingView->hide();
        m_accingImageView->stopAnimation();
        m_stopingImageView->stopAnimation();
    });
}

void GameAccBottomBtnView::updateTimeLabel() {
    stopView();
    // Text and background change together: the stop text on the stronger tint (0.15) under the
    // pointer, otherwise the time on 0.1.
    if (m_stopView->hover) {
        m_accTimeLabel->setText(DQBundle::text(QStringLiteral("wlm_acc_deatil_stop_acc")));
        m_stopView->setBackgroundColor(trimbly::appColor(trimbly::AppStyle::Role::text, 0.15));
    } else {
        m_accTimeLabel->setText(accTimeStr);
        m_stopView->setBackgroundColor(trimbly::appColor(trimbly::AppStyle::Role::text, 0.1));
    }
}

void GameAccBottomBtnView::accClicked() {
    // isHidden() asks for the button's own flag, not whether its parents are on screen. As states
    // are applied later, a click before the running state is applied still counts as a start.
    if (m_stopView->isHidden()) {
        startAccClicked();
    } else {
        openClicked();
    }
}

void GameAccBottomBtnView::stopAccClicked() {
    if (stopAccBlock) {
        stopAccBlock();
    }
}

void GameAccBottomBtnView::startAccClicked() {
    if (startAccBlock) {
        startAccBlock();
    }
}

void GameAccBottomBtnView::openClicked() {
    if (openGameBlock) {
        openGameBlock();
    }
}

void GameAccBottomBtnView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

// In a panel of 460 by 64 the spinner sits at (24, 20), and the label runs from 24 + 24 + 10 = 58
// to 436.
void GameAccBottomBtnView::layoutPanel(QWidget* panel, QWidget* spinner, QLabel* label) {
    panel->setGeometry(rect());
    spinner->move(24, (panel->height() - kSpinnerSide) / 2);
    placeLabel(label, 24 + kSpinnerSide + 10, panel->width() - 24, panel->height());
}

void GameAccBottomBtnView::layoutParts() {
    const int h = height();
    // The stop button keeps its place at the trailing edge; the start button
    // takes the rest less the gap, also while the stop button is hidden.
    m_startView->setGeometry(0, 0, std::max(0, width() - kStopWidth - kGap), h);
    // With a width of 460 the stop button begins at 306 and the start button is 460 - 154 - 20 =
    // 286 wide, which leaves the gap of 20 between them.
    m_stopView->setGeometry(width() - kStopWidth, 0, kStopWidth, h);
    // The icon has no member of its own: it is found as the QLabel child that is not the text
    // label. Another QLabel put into this button would be moved onto the icon's place too.
    for (QObject* child : m_startView->children()) {
        if (auto* image = qobject_cast<QLabel*>(child); image && image != m_startLabel) {
            image->move(20, (h - kIconSide) / 2);
        }
    }
    placeLabel(m_startLabel, 20 + kIconSide + 8, m_startView->width() - 20, h);
    for (QObject* child : m_stopView->children()) {
        if (auto* image = qobject_cast<QLabel*>(child); image && image != m_accTimeLabel) {
            image->move(24, (h - kIconSide) / 2);
        }
    }
    // The text gets what is left of the fixed width: from 24 + 22 + 8 = 54 to 130, so 76 for the
    // time or the stop text.
    placeLabel(m_accTimeLabel, 24 + kIconSide + 8, kStopWidth - 24, h);
    layoutPanel(m_accingView, m_accingImageView, m_accingLabel);
    layoutPanel(m_stopingView, m_stopingImageView, m_stopingLabel);
}
