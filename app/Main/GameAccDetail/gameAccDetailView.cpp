/*
 * Shows one game and turns the acceleration controller's state into what its parts display. show()
 * stores the game, zone and node, and updateState() starts a session or picks the state to show.
 * Controller signals arrive in followState(), which like updateState() ends in setUiStatus(); that
 * records the state at once and has refreshStatusDisplay() draw it a turn later. The ring's end
 * completes the switch to the running look. Signals about another game are filtered out by game
 * id, and callbacks that may come late hold a QPointer to the page.
 */
#include "Main/GameAccDetail/gameAccDetailView.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QPainter>
#include <QProcess>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QWheelEvent>

#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/aspectFillImageView.h"
#include "Common/jxCommonAlertWindowController.h"
#include "Common/kwToastView.h"
#include "Common/zvCustomHoverView.h"
#include "Main/GameAccDetail/circularProgressBarView.h"
#include "Main/GameAccDetail/gameAccAnimatedView.h"
#include "Main/GameAccDetail/gameAccBottomBtnView.h"
#include "Main/GameAccDetail/gameAccLoadingView.h"
#include "Main/GameAccDetail/gameAccProgressView.h"
#include "Main/GameAccDetail/gameAccSelectItemView.h"
#include "Main/GameAccDetail/gameAccStyle.h"

using trimbly::appColor;
using trimbly::AppStyle;

namespace {

// The two states before a session is on; updateState() leaves a start in either of them running.
bool isStarting(EAcceleratorUIStatus state) {
    return state == EAcceleratorUIStatus::getAccInfo || state == EAcceleratorUIStatus::connecting;
}

QLabel* makeLabel(QWidget* parent, int pointSize, const QColor& color, bool bold = false) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

}  // namespace

GameAccDetailView::GameAccDetailView(AccelerationController& acceleration, const trimbly::UiKit& kit,
                                     GamePageHooks hooks, QWidget* parent)
    : QWidget(parent), m_acceleration(acceleration), m_kit(kit), m_hooks(std::move(hooks)) {
    // The kit must bring a clock: setupUI() dereferences it for the picture area and the button
    // bar.
    Q_ASSERT(m_kit.clock);
    resize(kWidth, kHeight);
    // Comes before the connections, because the slots write to labels and timers that are made
    // here.
    setupUI();
    connect(&m_acceleration, &AccelerationController::stateChanged, this, &GameAccDetailView::followState);
    connect(&m_acceleration, &AccelerationController::lineQualityChanged, this,
            [this](const LineQuality& quality) {
                // The controller may be working for another game than the one shown; its figures
                // must not appear on this page.
                if (followsAcceleration()) {
                    showLineQuality(quality);
                }
            });
    connect(&m_acceleration, &AccelerationController::durationChanged, this,
            [this](const QString& durationText, double) {
                // The running time is matched against accingGameId(), as updateState() does for a
                // session that is on.
                if (m_game.game_id == m_acceleration.accingGameId()) {
                    m_btnView->accTimeStr = durationText;
                    m_btnView->updateTimeLabel();
                }
            });
    connect(&m_acceleration, &AccelerationController::failed, this, &GameAccDetailView::showFailure);
    // The page tells of a line that was lost or is being restored (only
    // while it shows the running game on).
    setLineState(m_acceleration.lineState());
    // The signal tells changes, so the state at construction was taken by hand just before.
    connect(&m_acceleration, &AccelerationController::lineStateChanged, this,
            &GameAccDetailView::setLineState);
}

GameAccDetailView::~GameAccDetailView() = default;

QWidget* GameAccDetailView::zoneView() const {
    return m_zoneView;
}
QWidget* GameAccDetailView::closeBtn() const {
    return m_closeBtn;
}

void GameAccDetailView::setupUI() {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, appColor(AppStyle::Role::background));
    setPalette(palette);

    m_bgContentView = new QWidget(this);
    m_gameBgImageView = new trimbly::AspectFillImageView(m_bgContentView);
    m_gameBgImageView->setImage(trimbly::appImage(QStringLiteral("game_bg_default")));
    m_gameBgCoverView = new QWidget(m_bgContentView);
    m_gameBgCoverView->setAutoFillBackground(true);
    QPalette cover = m_gameBgCoverView->palette();
    // ObjectMode stretches the unit coordinates over the widget, so the fade runs from its top
    // (0.4) to its bottom (opaque) at any size.
    QLinearGradient fade(0, 0, 0, 1);
    fade.setCoordinateMode(QGradient::ObjectMode);
    fade.setColorAt(0, appColor(AppStyle::Role::background, 0.4));
    fade.setColorAt(1, appColor(AppStyle::Role::background, 1.0));
    cover.setBrush(QPalette::Window, QBrush(fade));
    m_gameBgCoverView->setPalette(cover);

    m_closeBtn =
        new QPushButton(QStringLiteral("‹  ") + pageText(QStringLiteral("wlm_acc_deatil_close")), this);
    m_closeBtn->setObjectName(QStringLiteral("gamePageBackButton"));
    m_closeBtn->setAccessibleName(QStringLiteral("Back"));
    m_closeBtn->setFlat(true);
    m_closeBtn->setCursor(Qt::PointingHandCursor);
    m_closeBtn->setStyleSheet(
        QStringLiteral("QPushButton{color:white;border:none;font-size:14px;text-align:left;}"));
    connect(m_closeBtn, &QPushButton::clicked, this, [this] { closeAction(); });

    m_multipathView = new QWidget(this);
    m_multipathLabel = makeLabel(m_multipathView, 13, QColor(0x98, 0xDA, 0xF7), true);
    m_multipathLabel->setText(pageText(QStringLiteral("wlm_multipath_connection_title")));
    m_multipathLabel->setAlignment(Qt::AlignCenter);

    m_accAnimatedView = new GameAccAnimatedView(*m_kit.clock, QRect(0, 0, 80, 80), this);
    // The closures below are stored in child widgets and may be called late; each checks this
    // pointer before it touches the page.
    QPointer<GameAccDetailView> self(this);
    m_accAnimatedView->fininskBlock = [self] {
        if (self) {
            self->ringFinished();
        }
    };
    // The bar has no timing of its own: it repeats the percentage that the ring reports, so the
    // two stay in step.
    m_accAnimatedView->progressBlock = [self](int percent) {
        if (self) {
            self->m_progressView->setProgress(percent);
        }
    };

    m_gameInfoView = new QWidget(this);
    m_gameLogoImageView = new QLabel(m_gameInfoView);
    m_gameLogoImageView->setScaledContents(true);
    m_gameNameLabel = makeLabel(m_gameInfoView, 24, appColor(AppStyle::Role::text), true);

    m_zoneView = new ZVCustomHoverView(this);
    m_zoneView->setObjectName(QStringLiteral("gamePageZoneNodeChooser"));
    m_zoneView->setAccessibleName(QStringLiteral("Zone and node"));
    m_zoneView->setCornerRadius(6);
    // One function for the zone row and its two halves, since the pointer over a half has to light
    // the whole row. The alpha of 26 or 13 out of 255 is about 10 or 5 percent white.
    auto zoneHover = [self](bool inside) {
        if (self) {
            self->m_zoneView->setBackgroundColor(QColor(255, 255, 255, inside ? 26 : 13));
        }
    };
    // Called once by hand to give the row its resting colour before the first hover.
    zoneHover(false);
    m_zoneView->hoverStateCallback = zoneHover;
    m_areaView = new GameAccSelectItemView(m_zoneView);
    m_areaView->setObjectName(QStringLiteral("gamePageZoneButton"));
    m_areaView->setAccessibleName(QStringLiteral("Choose zone"));
    m_areaView->setPlacement(GameAccSelectItemView::Placement::Zone);
    m_nodeView = new GameAccSelectItemView(m_zoneView);
    m_nodeView->setObjectName(QStringLiteral("gamePageNodeButton"));
    m_nodeView->setAccessibleName(QStringLiteral("Choose node"));
    m_nodeView->setPlacement(GameAccSelectItemView::Placement::Node);
    m_areaView->clickBlock = [self] {
        // This is the view's own field, which setControlsEnabled() switches, not Qt's enabled
        // state.
        if (self && self->m_areaView->isEnabled) {
            self->nodeAreaAction();
        }
    };
    // A copy of the same closure, so a click on the node also checks the flag of m_areaView. That
    // works because setControlsEnabled() sets both flags together.
    m_nodeView->clickBlock = m_areaView->clickBlock;
    m_areaView->hoverStateCallback = zoneHover;
    m_nodeView->hoverStateCallback = zoneHover;

    m_progressView = new GameAccProgressView(QRect(0, 0, GameAccProgressView::kBarWidth, 44), this);
    m_progressView->hide();

    m_btnView = new GameAccBottomBtnView(*m_kit.clock, this);
    m_btnView->startAccBlock = [self] {
        if (self) {
            self->accelerateAction();
        }
    };
    m_btnView->stopAccBlock = [self] {
        if (self) {
            self->stopForRestart();
        }
    };
    m_btnView->openGameBlock = [self] {
        if (self) {
            self->openGameAction();
        }
    };
    m_btnView->showStartState();

    m_bannerBgView = new QWidget(this);

    m_qualityNormalView = new QWidget(this);
    m_qualityNormalView->setObjectName(QStringLiteral("qualityPanel"));
    const QColor titleColor = appColor(AppStyle::Role::muted);
    // The lists hold the addresses of the members, so each round fills in the member itself. All
    // of them must be set before layoutParts() and the quality updates use them.
    for (QLabel** title : {&m_delayTitleLabel, &m_lossTitleLabel, &m_localTitleLabel, &m_netTitleLabel}) {
        *title = makeLabel(m_qualityNormalView, 12, titleColor);
    }
    for (QLabel** value : {&m_delayValueLabel, &m_lossValueLabel, &m_localValueLabel, &m_netValueLabel}) {
        *value = makeLabel(m_qualityNormalView, 22, appColor(AppStyle::Role::text), true);
        (*value)->setTextFormat(Qt::RichText);
    }

    m_qualityMultView = new QWidget(this);
    m_qualityMultView->setObjectName(QStringLiteral("qualityPanel"));
    m_lineTitleLabel = makeLabel(m_qualityMultView, 12, titleColor);
    m_line1Label = makeLabel(m_qualityMultView, 13, QColor(0x00, 0xC4, 0xC2), true);
    m_line2Label = makeLabel(m_qualityMultView, 13, QColor(0x65, 0xBE, 0xDA), true);
    for (QLabel** title :
         {&m_delayMultTitleLabel, &m_lossMultTitleLabel, &m_localMultTitleLabel, &m_netMultTitleLabel}) {
        *title = makeLabel(m_qualityMultView, 12, titleColor);
    }
    for (QLabel** value : {&m_delay1ValueLabel, &m_loss1ValueLabel, &m_local1ValueLabel, &m_net1ValueLabel,
                           &m_delay2ValueLabel, &m_loss2ValueLabel, &m_local2ValueLabel, &m_net2ValueLabel}) {
        *value = makeLabel(m_qualityMultView, 17, plainValueColor(), true);
        (*value)->setTextFormat(Qt::RichText);
    }
    // The rule selects by object name, which is why both quality panels carry the same one.
    setStyleSheet(QStringLiteral("#qualityPanel{background-color:rgba(255,255,255,13);border-radius:12px;}"));
    for (QWidget* panel : {m_qualityNormalView, m_qualityMultView}) {
        panel->setAttribute(Qt::WA_StyledBackground, true);
    }
    m_qualityMultView->hide();
    m_multipathView->hide();

    m_lineNoticeLabel = makeLabel(this, 13, appColor(AppStyle::Role::text), true);
    m_lineNoticeLabel->setObjectName(QStringLiteral("lineNotice"));
    m_lineNoticeLabel->hide();
    // Its being active is also the mark that the line has just come back: showLineNotice() shows
    // the restored text while it runs, and the timeout calls that method again to take the text
    // away.
    m_lineRestoredTimer = new QTimer(this);
    m_lineRestoredTimer->setSingleShot(true);
    connect(m_lineRestoredTimer, &QTimer::timeout, this, [this] { showLineNotice(); });

    // Over everything while the controls are locked, so that it takes every
    // click.
    m_overlayView = new QPushButton(this);
    m_overlayView->setFlat(true);
    m_overlayView->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
    m_overlayView->hide();

    setupQualityTitles();
    // No quality means both tables are brought to the current state, so neither depends on which
    // one is visible first.
    showLineQuality(std::nullopt);
    layoutParts();
}

// The normal and the multi-line table share their title texts; wrapping lets a long translation
// use two rows in a narrow column.
void GameAccDetailView::setupQualityTitles() {
    const auto title = [](QLabel* label, const char* key) {
        label->setText(pageText(QLatin1String(key)));
        label->setWordWrap(true);
    };
    title(m_delayTitleLabel, "wlm_acc_deatil_quality_game_ping");
    title(m_delayMultTitleLabel, "wlm_acc_deatil_quality_game_ping");
    title(m_lossTitleLabel, "wlm_acc_deatil_quality_loss");
    title(m_lossMultTitleLabel, "wlm_acc_deatil_quality_loss");
    title(m_localTitleLabel, "wlm_acc_deatil_quality_local_net");
    title(m_localMultTitleLabel, "wlm_acc_deatil_quality_local_net");
    title(m_netTitleLabel, "wlm_acc_deatil_quality_net_type");
    title(m_netMultTitleLabel, "wlm_acc_deatil_quality_net_type");
    title(m_lineTitleLabel, "wlm_multipath_connection_title");
    m_line1Label->setText(pageText(QStringLiteral("wlm_acc_deatil_quality_line1")));
    m_line2Label->setText(pageText(QStringLiteral("wlm_acc_deatil_quality_line2")));
}

void GameAccDetailView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

void GameAccDetailView::wheelEvent(QWheelEvent* event) {
    // Scrolling over the page never reaches the list beneath it.
    event->accept();
}

void GameAccDetailView::layoutParts() {
    const int w = width();
    // A multi-link zone shows the connection title at y = 64, so everything from the picture down
    // to the buttons moves 60 lower: the picture goes from 80 to 140.
    const int top = isMultiLinkZone() ? 60 : 0;
    m_bgContentView->setGeometry(0, 0, w, 340);
    m_gameBgImageView->setGeometry(m_bgContentView->rect());
    m_gameBgCoverView->setGeometry(m_bgContentView->rect());
    m_closeBtn->setGeometry(24, 18, 120, 30);
    m_multipathView->setGeometry(40, 64, 460, 36);
    m_multipathLabel->setGeometry(m_multipathView->rect());
    m_accAnimatedView->setGeometry(40, 80 + top, 80, 80);
    // Centres the name or logo on the 80 high picture. A name of height 54 starts 13 lower, at y =
    // 93 without the shift; a logo of height 80 starts level with the picture.
    m_gameInfoView->setGeometry(136, 80 + top + (80 - m_gameInfoHeight) / 2, 380, m_gameInfoHeight);
    m_gameLogoImageView->setGeometry(0, 0, 160, m_gameInfoHeight);
    m_gameNameLabel->setGeometry(0, 0, 380, m_gameInfoHeight);
    m_zoneView->setGeometry(40, 184 + top, 460, 44);
    m_areaView->setGeometry(12, 0, 218, 44);
    m_nodeView->setGeometry(242, 0, 206, 44);
    m_progressView->setGeometry(40, 184 + top, GameAccProgressView::kBarWidth, 44);
    m_btnView->setGeometry(40, 248 + top, 460, 64);
    m_bannerBgView->setGeometry(540, 80, w - 580, m_operateHeight);
    // Visibility follows the height alone, so content that was set without a height stays unseen
    // until setOperateContentHeight() gives it one.
    m_bannerBgView->setVisible(m_operateHeight > 0);
    if (m_operateContent) {
        m_operateContent->setGeometry(m_bannerBgView->rect());
    }

    // Tied to the bottom edge. For a page 980 wide the panel is 900 wide and each of its four
    // columns 225, of which a label takes 193.
    const QRect panel(40, height() - 176, w - 80, 140);
    m_lineNoticeLabel->setGeometry(panel.x() + 4, panel.y() - 30, panel.width() - 8, 24);
    m_qualityNormalView->setGeometry(panel);
    const int column = panel.width() / 4;
    const QList<QLabel*> titles{m_delayTitleLabel, m_lossTitleLabel, m_localTitleLabel, m_netTitleLabel};
    const QList<QLabel*> values{m_delayValueLabel, m_lossValueLabel, m_localValueLabel, m_netValueLabel};
    for (int i = 0; i < 4; ++i) {
        titles[i]->setGeometry(i * column + 24, 28, column - 32, 36);
        values[i]->setGeometry(i * column + 24, 70, column - 32, 40);
    }
    m_qualityMultView->setGeometry(panel);
    const int lead = 170;
    // The first 170 pixels hold the line names; the four figures share the rest. With a panel of
    // 900 that is 730 / 4 = 182 for each, less 12 as the gap.
    const int multColumn = (panel.width() - lead) / 4;
    m_lineTitleLabel->setGeometry(24, 14, lead - 24, 32);
    m_line1Label->setGeometry(24, 56, lead - 24, 28);
    m_line2Label->setGeometry(24, 96, lead - 24, 28);
    const QList<QLabel*> multTitles{m_delayMultTitleLabel, m_lossMultTitleLabel, m_localMultTitleLabel,
                                    m_netMultTitleLabel};
    const QList<QLabel*> line1{m_delay1ValueLabel, m_loss1ValueLabel, m_local1ValueLabel, m_net1ValueLabel};
    const QList<QLabel*> line2{m_delay2ValueLabel, m_loss2ValueLabel, m_local2ValueLabel, m_net2ValueLabel};
    for (int i = 0; i < 4; ++i) {
        const int x = lead + i * multColumn;
        multTitles[i]->setGeometry(x, 14, multColumn - 12, 32);
        line1[i]->setGeometry(x, 54, multColumn - 12, 30);
        line2[i]->setGeometry(x, 94, multColumn - 12, 30);
    }
    m_overlayView->setGeometry(rect());
    // Raised on each layout, even while hidden, so that it lies above its siblings whenever the
    // controls are locked.
    m_overlayView->raise();
}

// The banner becomes the view's parent and with that its owner. A different view set before is
// deleted later, not at once, so a call from within that view's own handler can still finish. Null
// empties the place but keeps its height.
void GameAccDetailView::setOperateContentView(QWidget* view) {
    if (m_operateContent && m_operateContent != view) {
        m_operateContent->deleteLater();
    }
    m_operateContent = view;
    if (view) {
        view->setParent(m_bannerBgView);
        // setParent() hides a widget, so it has to be shown again.
        view->show();
    }
    layoutParts();
}

void GameAccDetailView::setOperateContentHeight(int height) {
    // A negative height counts as 0, which hides the banner in layoutParts().
    m_operateHeight = std::max(0, height);
    layoutParts();
}

// ---- show, dismiss and the page's actions ---------------------------------

void GameAccDetailView::show(QWidget* container, const ZVGameInfo& game,
                             const std::optional<GameZoneInfo>& zone,
                             const std::optional<ZVNodeInfoModel>& node, bool startAcceleration) {
    // Taken before m_game is overwritten: updateState() compares the two to tell a repeated show
    // of one game from a change of game. A page with id 0 and no name has shown nothing yet and
    // leaves no last game.
    m_lastGame =
        m_game.game_id != 0 || !m_game.name.isEmpty() ? std::optional<ZVGameInfo>(m_game) : std::nullopt;
    m_game = game;
    m_zone = zone;
    // A node means nothing without its zone, so it is dropped then. A start needs both, whatever
    // startAcceleration says.
    m_node = zone ? node : std::nullopt;
    const bool start = zone && node && startAcceleration;

    // Already on screen in this container: the contents are refreshed in place, without sliding in
    // again.
    if (container && parentWidget() == container && isVisible()) {
        showGameInfo();
        updateState(start);
        return;
    }
    if (container) {
        // Taking a new parent hides the page, hence the explicit show. It needs the QWidget::
        // prefix because this class's own show() hides the inherited one.
        setParent(container);
        // Starts just beyond the right edge at the container's size and slides to x = 0 in 300 ms.
        // The animation deletes itself when it stops.
        setGeometry(container->width(), 0, container->width(), container->height());
        QWidget::show();
        raise();
        auto* slide = new QPropertyAnimation(this, "pos", this);
        slide->setObjectName(QStringLiteral("move"));
        slide->setDuration(300);
        slide->setStartValue(QPoint(container->width(), 0));
        slide->setEndValue(QPoint(0, 0));
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        QWidget::show();
    }
    updateState(start);
    showGameInfo();
}

// Slides the page out to the right from wherever it is. The signal goes out at the start, so
// listeners hear it while the page is still visible. The page is hidden and not deleted, so it can
// be shown again.
void GameAccDetailView::dismiss() {
    emit dismissed();
    auto* slide = new QPropertyAnimation(this, "pos", this);
    slide->setObjectName(QStringLiteral("move"));
    slide->setDuration(300);
    slide->setStartValue(pos());
    slide->setEndValue(QPoint(width(), 0));
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    QPointer<GameAccDetailView> self(this);
    // Waits as long as the slide lasts; hiding sooner would cut it short.
    QTimer::singleShot(300, this, [self] {
        if (self) {
            self->hide();
        }
    });
}

// Fills in all that depends on the game, zone and node and leaves the acceleration state alone. It
// ends with the layout, because the info height and the multi-link shift are settled along the
// way.
void GameAccDetailView::showGameInfo() {
    emit shown(m_game.game_id);
    m_gameBgImageView->setImage(trimbly::appImage(QStringLiteral("game_bg_default")));
    const QUrl logo(m_game.logo_image_url);
    // A relative text such as "logo.png" parses as a valid URL, so a scheme and a host are asked
    // for as well. Without them the name is shown instead of the logo.
    const bool hasLogo = logo.isValid() && !logo.scheme().isEmpty() && !logo.host().isEmpty();
    m_gameLogoImageView->setVisible(hasLogo);
    m_gameNameLabel->setVisible(!hasLogo);
    if (!hasLogo) {
        // Keeps the previous game's logo from staying in the hidden label.
        m_gameLogoImageView->clear();
    }
    m_gameInfoHeight = hasLogo ? 80 : 54;
    showGamePictures();
    m_gameNameLabel->setText(m_game.name);
    m_gameNameLabel->setToolTip(m_game.name);

    QString zoneText;
    if (m_zone) {
        zoneText = m_zone->name;
        const qint64 index = m_zone->selectSecondIndex;
        // An index outside the list, such as -1, means no second zone, and the text is just the
        // zone's name. With index 1 and second zones A and B under zone Z it reads "Z-B".
        if (index >= 0 && index < m_zone->second_zone.size()) {
            zoneText += QStringLiteral("-") + m_zone->second_zone.at(index).name;
        }
    }
    m_areaView->setContent(pageText(QStringLiteral("wlm_acc_deatil_select_zone")), zoneText);
    m_nodeView->setContent(pageText(QStringLiteral("wlm_acc_deatil_select_node")),
                           m_node ? m_node->host_name : QString());
    // Exactly one of the two quality tables is visible; the connection title goes with the
    // multi-line one.
    const bool multi = isMultiLinkZone();
    m_qualityMultView->setVisible(multi);
    m_multipathView->setVisible(multi);
    m_qualityNormalView->setVisible(!multi);
    m_progressView->setMultiLink(multi);
    layoutParts();
}

// The game's letter on the accent colour until (or unless) its picture loads.
static QPixmap letterIcon(const QString& name, int side) {
    // Twice the pixels at a device pixel ratio of 2, so it stays sharp on dense screens while the
    // painting below uses plain units. For a side of 80 the pixmap is 160 pixels wide, the corner
    // radius 17.6 and the letter 40 high.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(appColor(AppStyle::Role::accent));
    painter.drawRoundedRect(QRectF(0, 0, side, side), side * 0.22, side * 0.22);
    QFont font = painter.font();
    font.setPixelSize(side / 2);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(appColor(AppStyle::Role::text));
    // An empty name gives an empty text, which leaves the plain coloured tile.
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, name.left(1).toUpper());
    return pixmap;
}

// Puts the letter into the three picture labels at once and then asks for the real pictures, which
// replace it as they arrive. Without a loader, or when a load brings nothing, the letter stays.
void GameAccDetailView::showGamePictures() {
    // The sum of 50 + 30 is 80, the side of the picture area.
    const QPixmap letter = letterIcon(m_game.name, GameAccAnimatedView::kIconSide + 30);
    m_accAnimatedView->gameIconView()->setPixmap(letter);
    m_accAnimatedView->blurImageView()->setPixmap(letter);
    m_accAnimatedView->iconView()->setPixmap(letter);
    if (!m_hooks.loadImage) {
        return;
    }
    QPointer<GameAccDetailView> self(this);
    const qint64 gameId = m_game.game_id;
    // Wraps what to do with a picture. By the time it arrives the page may be gone or show another
    // game, so the id from the time of asking is compared with the current one; a null picture is
    // dropped too, which leaves the stand-by image in place.
    const auto forThisGame = [self, gameId](std::function<void(GameAccDetailView&, const QPixmap&)> use) {
        return [self, gameId, use](const QPixmap& picture) {
            if (self && self->m_game.game_id == gameId && !picture.isNull()) {
                use(*self, picture);
            }
        };
    };
    if (QUrl(m_game.background_image_url).isValid() && !m_game.background_image_url.isEmpty()) {
        m_hooks.loadImage(m_game.background_image_url, this,
                          forThisGame([](GameAccDetailView& page, const QPixmap& p) {
                              page.m_gameBgImageView->setImage(p);
                          }));
    }
    // isHidden() reads the flag that showGameInfo() has just set, and it holds even while the page
    // itself is not on screen yet.
    if (!m_gameLogoImageView->isHidden()) {
        m_hooks.loadImage(m_game.logo_image_url, this,
                          forThisGame([](GameAccDetailView& page, const QPixmap& p) {
                              page.m_gameLogoImageView->setPixmap(p);
                          }));
    }
    if (!m_game.game_image_url.isEmpty()) {
        m_hooks.loadImage(m_game.game_image_url, this,
                          forThisGame([](GameAccDetailView& page, const QPixmap& p) {
                              // One picture serves the sharp view, the blurred view and the icon,
                              // so whichever the state shows is up to date.
                              page.m_accAnimatedView->gameIconView()->setPixmap(p);
                              page.m_accAnimatedView->blurImageView()->setPixmap(p);
                              page.m_accAnimatedView->iconView()->setPixmap(p);
                          }));
    }
}

// Read from m_zone on each call: layout, tables and tooltips all ask here, so a page without a
// zone counts as single-line.
bool GameAccDetailView::isMultiLinkZone() const {
    return m_zone && m_zone->selectedZone().multilink == 1;
}

bool GameAccDetailView::followsAcceleration() const {
    // An id of 0 stands for no game; without this test an empty page would match a controller that
    // reports 0 as well.
    return m_game.game_id != 0 && m_acceleration.gameId() == m_game.game_id;
}

void GameAccDetailView::reportClick(const QString& name) {
    if (m_hooks.reportClick) {
        m_hooks.reportClick(name);
    }
}

// The way in for both the start button and the retry of the failure alert. With a zone and node
// known it starts at once, otherwise it lets the user choose first.
void GameAccDetailView::accelerateAction() {
    reportClick(QStringLiteral("game_acct_click"));
    if (m_zone && m_node) {
        accelerateWith(*m_zone, *m_node);
    } else {
        chooseThenAccelerate();
    }
}

void GameAccDetailView::stopForRestart() {
    reportClick(QStringLiteral("game_stop_acct_click"));
    if (m_hooks.reloadOperateContent) {
        m_hooks.reloadOperateContent();
    }
    // This only asks for the stop. The buttons and the ring change when the controller's states
    // come back through followState().
    m_acceleration.stop();
}

// A new choice leads straight to an acceleration with it, also from a page whose session is
// running; updateState() handles the restart.
void GameAccDetailView::nodeAreaAction() {
    reportClick(QStringLiteral("game_area_click"));
    chooseThenAccelerate();
}

// The hook, if set, takes over the start. Otherwise the page shows itself again with the choice
// and startAcceleration on; when it is already visible this skips the slide and goes on to
// updateState().
void GameAccDetailView::accelerateWith(const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
    if (m_hooks.accelerateGame) {
        m_hooks.accelerateGame(m_game, false, zone, node);
    } else {
        show(parentWidget(), m_game, zone, node, true);
    }
}

// Without a chooser nothing happens. The answer may come much later, so the page is checked again
// before it is used.
void GameAccDetailView::chooseThenAccelerate() {
    if (!m_hooks.chooseZoneAndNode) {
        return;
    }
    QPointer<GameAccDetailView> self(this);
    m_hooks.chooseZoneAndNode(m_game, false, true,
                              [self](const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
                                  if (self) {
                                      self->accelerateWith(zone, node);
                                  }
                              });
}

QString GameAccDetailView::pageText(const QString& key) {
    return AccelerationController::text(key);
}

bool GameAccDetailView::isSafeProgramName(const QString& appName) {
    // The first character has to be a letter or digit, and slashes and spaces are not in the set.
    // So "my-game.bin" matches, while "-game", "../game" and an empty name do not. The expression
    // is built once and kept.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(appName).hasMatch();
}

// Returns false when the name does not match, no such program is found or it cannot be started;
// openGameAction() turns each of these into the same message. The program is detached, so it goes
// on running after this application ends.
bool GameAccDetailView::startGameProgram(const QString& appName) {
    if (!isSafeProgramName(appName)) {
        return false;
    }
    // Looked up on the user's PATH and started directly: no shell ever sees
    // the name, and nothing but the name is passed.
    const QString program = QStandardPaths::findExecutable(appName);
    if (program.isEmpty()) {
        return false;
    }
    return QProcess::startDetached(program, {});
}

void GameAccDetailView::openGameAction() {
    // A hook replaces the lookup and start entirely, including the name check in
    // startGameProgram().
    const auto open = m_hooks.openGame ? m_hooks.openGame : &GameAccDetailView::startGameProgram;
    // An empty name is not passed on at all and goes straight to the failure message.
    if (!m_game.app_name.isEmpty() && open(m_game.app_name)) {
        return;
    }
    const QString text = pageText(QStringLiteral("wlm_acc_deatil_open_game_fail"));
    // The hook comes before the kit's toasts; with neither of them the failure is not shown.
    if (m_hooks.showToast) {
        m_hooks.showToast(text);
    } else if (m_kit.toasts) {
        m_kit.toasts->show(text, {}, Qt::white, this, 2.0);
    }
}

// ---- what the page shows or starts when it is shown ------------------------

void GameAccDetailView::updateState(bool startAcceleration) {
    // The controller decides what a start means. After restarted or started there is nothing to
    // draw here, because its signals bring the states. When the same session is already on or
    // under way no new states are to be expected, so the code below works out the display.
    if (startAcceleration && m_zone && m_node) {
        switch (m_acceleration.accelerate(m_game, *m_zone, *m_node)) {
            case AccelerationController::Outcome::restarted:
                // What ran is stopped for the new choice, as the stop button does.
                reportClick(QStringLiteral("game_stop_acct_click"));
                if (m_hooks.reloadOperateContent) {
                    m_hooks.reloadOperateContent();
                }
                return;
            case AccelerationController::Outcome::started:
                return;  // the states follow
            case AccelerationController::Outcome::alreadyOn:
            case AccelerationController::Outcome::inProgress:
                break;  // shown as below
        }
    }
    const bool on = m_acceleration.sessionStatus() == EAcceleratorStatus::on;
    // The game that was on the page before is shown again. Its display stays if the session runs
    // with this very zone and node, or if a start is being shown. With another choice, or with
    // nothing running, it falls through to the off state and its start button.
    if (m_lastGame && m_lastGame->game_id == m_game.game_id) {
        if (on) {
            if (m_acceleration.runs(m_game, m_zone, m_node)) {
                return;  // the running display stays
            }
        } else if (isStarting(m_uiStatus)) {
            return;  // a start under way is left as it shows
        }
    } else if (on && m_game.game_id == m_acceleration.accingGameId()) {
        // The page opens on a game that is already running. The flag makes the next drawing go
        // straight to the running look instead of first filling the ring.
        m_isImmediateSuccess = true;
        setUiStatus(EAcceleratorUIStatus::on);
        return;
    } else if (followsAcceleration() && isStarting(m_acceleration.state())) {
        // The page opens on a game whose start is under way, so it joins in at the controller's
        // present state.
        setUiStatus(m_acceleration.state());
        return;
    }
    // What is left shows the start button, among them a page for one game while another one is
    // accelerated.
    setUiStatus(EAcceleratorUIStatus::off);
}

// ---- the acceleration's events ----------------------------------------------

void GameAccDetailView::followState(EAcceleratorUIStatus status) {
    // A state of another game must not change this page; updateState() reads the controller afresh
    // when that game is shown.
    if (!followsAcceleration()) {
        return;
    }
    // A running multi-link session names its two lines' nodes.
    const bool lines = status == EAcceleratorUIStatus::on && isMultiLinkZone() && m_acceleration.node();
    const std::optional<ZVNodeInfoModel> second = m_acceleration.secondNode();
    // The node is read only if lines is true, and that includes the check that there is one. In
    // other states both tooltips are cleared.
    m_line1Label->setToolTip(lines ? m_acceleration.node()->host_name : QString());
    m_line2Label->setToolTip(lines && second ? second->host_name : QString());
    setUiStatus(status);
}

void GameAccDetailView::setUiStatus(EAcceleratorUIStatus status) {
    // Recorded at once, so code running before the drawing already sees the new state. Drawing
    // reads this field when its turn comes: two changes in the same turn draw the second state
    // twice and the first never.
    m_uiStatus = status;
    // Drawn on a later turn, so that what the controller does next (the line
    // probes of an "on") is in place before the display is.
    QPointer<GameAccDetailView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) {
            self->refreshStatusDisplay();
        }
    });
}

void GameAccDetailView::showFailure(const AccelerationFailure& failure) {
    // Only the page of the game that failed offers its retry.
    if (failure.gameId != m_game.game_id) {
        return;
    }
    showStartFailureAlert(failure.message, failure.title);
}

void GameAccDetailView::showStartFailureAlert(const QString& message, const QString& title) {
    // Stands in for an empty title or message, so the alert has text in both places; if both are
    // empty they read the same.
    const QString fallback = pageText(QStringLiteral("wlm_acc_deatil_acc_fail_text"));
    const QString shownTitle = title.isEmpty() ? fallback : title;
    const QString shownMessage = message.isEmpty() ? fallback : message;
    QPointer<GameAccDetailView> self(this);
    // Retries through accelerateAction(), so it uses the zone and node the page holds when the
    // button is pressed, not those of the failed start.
    auto proceed = [self] {
        if (self) {
            self->accelerateAction();
        }
    };
    if (m_hooks.showFailureAlert) {
        m_hooks.showFailureAlert(shownTitle, shownMessage, proceed);
        return;
    }
    trimbly::JXCommonAlertWindowController::showAlert(
        QStringLiteral("icon_alert_fail"), shownTitle, shownMessage,
        pageText(QStringLiteral("wlm_alert_cancel_title")),
        pageText(QStringLiteral("wlm_alert_proceed_title")), true, {}, proceed);
}

// ---- what each state shows -------------------------------------------------

void GameAccDetailView::moveRing(double to, double seconds) {
    CircularProgressBarView* ring = m_accAnimatedView->progressView();
    // Starts from the percentage visible now, so a new target does not make the ring jump. If a
    // run towards 80 has reached 35, the next one goes on from 35.
    ring->animate(ring->shownValue(), to, seconds);
}

void GameAccDetailView::resetRing() {
    // A run from 0 to 0 replaces the one under way. It never reaches 100, so it does not report an
    // end and cannot bring up the running look.
    m_accAnimatedView->progressView()->animate(0, 0, 0.01);
}

// The spinner and the icon over it appear and vanish together through their alpha. The spinner's
// animation stops when it cannot be seen.
void GameAccDetailView::setRunningLook(bool running) {
    GameAccLoadingView* loading = m_accAnimatedView->accingView();
    const double alpha = running ? 1.0 : 0.0;
    loading->setAlphaValue(alpha);
    GameAccStyle::setAlpha(m_accAnimatedView->iconView(), alpha);
    if (running) {
        loading->startAnimating();
    } else {
        loading->stopAnimating();
    }
}

// The finished running display, reached from ringFinished() after a start and directly when the
// page opens on a running session. It also unlocks the controls, which stayed locked since the
// start began. After a start the ring has been hidden by the picture area before this is called.
void GameAccDetailView::drawRunningState() {
    m_btnView->showRunningState();
    m_progressView->hide();
    m_zoneView->show();
    setRunningLook(true);
    m_accAnimatedView->blurImageView()->show();
    m_accAnimatedView->gameIconView()->hide();
    setControlsEnabled(true);
}

void GameAccDetailView::ringFinished() {
    // The end of the ring arrives a turn late, and a stop may have come in between. Both the
    // session and the page's state must still be on, or the running look would cover the newer
    // state.
    if (m_acceleration.sessionStatus() == EAcceleratorStatus::on && m_uiStatus == EAcceleratorUIStatus::on) {
        drawRunningState();
    }
}

// Draws the state held in m_uiStatus. Each case sets the parts it needs itself, because pages can
// enter a state without having shown the one before it.
void GameAccDetailView::refreshStatusDisplay() {
    CircularProgressBarView* ring = m_accAnimatedView->progressView();
    // The ring lies over the blurred picture; without the ring the sharp one shows. The three are
    // switched together so that exactly one picture is visible.
    const auto ringShown = [this, ring](bool shown) {
        ring->setVisible(shown);
        m_accAnimatedView->blurImageView()->setVisible(shown);
        m_accAnimatedView->gameIconView()->setVisible(!shown);
    };
    switch (m_uiStatus) {
        case EAcceleratorUIStatus::getAccInfo:
            m_btnView->showAcceleratingState();
            m_progressView->show();
            m_zoneView->hide();
            setRunningLook(false);
            ringShown(true);
            // Set back to 0 first, because moveRing() goes on from the shown value; otherwise a
            // second start would begin where the last run ended.
            resetRing();
            moveRing(AccelerationController::progressOf(m_uiStatus).first,
                     AccelerationController::progressOf(m_uiStatus).second);
            setControlsEnabled(false);
            break;
        case EAcceleratorUIStatus::off:
            m_btnView->showStartState();
            m_progressView->hide();
            m_zoneView->show();
            setRunningLook(false);
            ringShown(false);
            // Ends a run that a failed or cancelled start left behind, so its late steps do not
            // move the bar.
            resetRing();
            setControlsEnabled(true);
            break;
        case EAcceleratorUIStatus::on:
            // The flag counts once: it is cleared here, so the next regular start fills the ring
            // again.
            if (m_isImmediateSuccess) {
                m_isImmediateSuccess = false;
                drawRunningState();
            } else {
                // The session is on, but the ring first runs to its end. Until ringFinished() is
                // called, the accelerating panel stays and the controls stay locked, since neither
                // is touched here.
                ringShown(true);
                moveRing(AccelerationController::progressOf(m_uiStatus).first,
                         AccelerationController::progressOf(m_uiStatus).second);
            }
            break;
        case EAcceleratorUIStatus::connecting:
            m_btnView->showAcceleratingState();
            m_progressView->show();
            m_zoneView->hide();
            setRunningLook(false);
            ringShown(true);
            // No reset here: the ring goes on from where the previous step has taken it.
            moveRing(AccelerationController::progressOf(m_uiStatus).first,
                     AccelerationController::progressOf(m_uiStatus).second);
            setControlsEnabled(false);
            break;
        case EAcceleratorUIStatus::disconnecting:
            m_btnView->showStoppingState();
            m_progressView->hide();
            m_zoneView->show();
            ringShown(false);
            resetRing();
            // Locked until the stop is through; the off state unlocks them.
            setControlsEnabled(false);
            break;
    }
    // With no figures given, this puts dashes into both tables unless the session is on, in which
    // case the values stay until the next measurement.
    showLineQuality(std::nullopt);
    showLineNotice();
}

void GameAccDetailView::setLineState(AccLineState state) {
    // A repeated state is ignored. Otherwise a second ok would start the timer again and show the
    // restored text for a line that was never lost.
    if (state == m_lineState) {
        return;
    }
    const bool back = state == AccLineState::ok;
    m_lineState = state;
    // The timer has to be started before showLineNotice() is called, because that method takes an
    // active timer as the sign to show the restored text. A new loss stops it, so an old timeout
    // cannot interfere.
    if (back) {
        m_lineRestoredTimer->start(lineRestoredShownMs);
    } else {
        m_lineRestoredTimer->stop();
    }
    showLineNotice();
}

void GameAccDetailView::showLineNotice() {
    // The notice belongs to a running session. Stopping the timer as well keeps a restored text
    // from turning up in the next session.
    if (m_uiStatus != EAcceleratorUIStatus::on) {
        m_lineRestoredTimer->stop();
        m_lineNoticeLabel->hide();
        return;
    }
    QString text;
    QColor color = appColor(AppStyle::Role::text);
    switch (m_lineState) {
        case AccLineState::lost:
            text = pageText(QStringLiteral("wlm_acc_deatil_acc_disconnected_text"));
            color = appColor(AppStyle::Role::danger);
            break;
        case AccLineState::restoring:
            text = pageText(QStringLiteral("wlm_acc_deatil_line_restoring_text"));
            color = appColor(AppStyle::Role::warning);
            break;
        case AccLineState::ok:
            // With the timer run out the text stays empty, and an empty text hides the label at
            // the end.
            if (m_lineRestoredTimer->isActive()) {
                text = pageText(QStringLiteral("wlm_acc_deatil_line_restored_text"));
                color = appColor(AppStyle::Role::success);
            }
            break;
    }
    m_lineNoticeLabel->setText(text);
    m_lineNoticeLabel->setAccessibleName(text);
    QPalette palette = m_lineNoticeLabel->palette();
    palette.setColor(QPalette::WindowText, color);
    m_lineNoticeLabel->setPalette(palette);
    m_lineNoticeLabel->setVisible(!text.isEmpty());
}

// Locks or frees the page during a start or stop. The overlay covers the back button too, so that
// is dimmed to about 30 percent (77 of 255) to show it does not respond.
void GameAccDetailView::setControlsEnabled(bool enabled) {
    m_overlayView->setVisible(!enabled);
    if (!enabled) {
        m_overlayView->raise();
    }
    auto* effect = m_closeBtn;
    effect->setStyleSheet(
        enabled ? QStringLiteral("QPushButton{color:white;border:none;font-size:14px;text-align:left;}")
                : QStringLiteral("QPushButton{color:rgba(255,255,255,77);border:none;font-size:14px;"
                                 "text-align:left;}"));
    // The flags are what the click closure of the zone and node views checks, so a click that
    // reaches them past the overlay still does nothing.
    m_areaView->isEnabled = enabled;
    m_nodeView->isEnabled = enabled;
}

// ---- line quality ----------------------------------------------------------

void GameAccDetailView::showLineQuality(const std::optional<LineQuality>& quality) {
    // A measurement with line1 goes to the multi-line table and one without it to the normal
    // table. No measurement goes to both, so each can fall back to its dashes.
    if (!quality || !quality->line1) {
        updateNormalQuality(quality);
    }
    if (!quality || quality->line1) {
        updateMultiQuality(quality);
    }
}

// Writes a large number and a small grey unit as HTML. Without a colour the number takes the
// label's own; an empty unit is left out. Both texts are escaped, so a "<" in them is shown and
// not read as a tag.
void GameAccDetailView::setValue(QLabel* label, const QString& number, const QString& unit,
                                 const std::optional<QColor>& color) {
    QString html;
    if (color) {
        html = QStringLiteral("<span style=\"color:rgba(%1,%2,%3,%4)\">%5</span>")
                   .arg(color->red())
                   .arg(color->green())
                   .arg(color->blue())
                   .arg(color->alphaF(), 0, 'f', 2)
                   .arg(number.toHtmlEscaped());
    } else {
        html = number.toHtmlEscaped();
    }
    if (!unit.isEmpty()) {
        html +=
            QStringLiteral(
                "<span style=\"font-size:12pt;font-weight:normal;color:rgba(255,255,255,0.35)\">%1</span>")
                .arg(unit.toHtmlEscaped());
    }
    label->setText(html);
}

void GameAccDetailView::updateNormalQuality(const std::optional<LineQuality>& quality) {
    const QString ms = QStringLiteral(" ms");
    const QString percent = QStringLiteral(" %");
    if (m_uiStatus == EAcceleratorUIStatus::on) {
        // While the session is on, a call without a delay leaves the last figures standing instead
        // of flashing dashes between measurements.
        if (quality && quality->delay) {
            if (m_lineState == AccLineState::ok) {
                setValue(m_delayValueLabel, QString::number(*quality->delay), ms);
                setValue(m_lossValueLabel, QString::number(quality->lossPercent), percent);
                setValue(m_localValueLabel, QString::number(quality->spikes), {});
            } else {
                // The notice above says what the line does; a figure of a
                // dead line would only say 999.
                setValue(m_delayValueLabel, QStringLiteral("--"), ms);
                setValue(m_lossValueLabel, QStringLiteral("--"), percent);
            }
        }
        // The title tells what was measured: the node if the figure is a node ping, otherwise the
        // game. Without a figure it goes back to the game's title.
        m_delayTitleLabel->setText(pageText(quality && quality->delay && quality->nodePing
                                                ? QStringLiteral("wlm_acc_deatil_quality_node_ping")
                                                : QStringLiteral("wlm_acc_deatil_quality_game_ping")));
    } else {
        // Not running: the dashes remove the figures of the last session.
        setValue(m_delayValueLabel, QStringLiteral("--"), ms);
        setValue(m_lossValueLabel, QStringLiteral("--"), percent);
        setValue(m_localValueLabel, QStringLiteral("--"), {});
        m_delayTitleLabel->setText(pageText(QStringLiteral("wlm_acc_deatil_quality_game_ping")));
    }
    // The network type does not depend on a session, so it is refreshed in every state.
    setValue(m_netValueLabel, LineQualityMeter::networkType(), {});
}

void GameAccDetailView::updateMultiQuality(const std::optional<LineQuality>& quality) {
    const QString ms = QStringLiteral(" ms");
    const QString percent = QStringLiteral(" %");
    // Both lines are needed, as each figure is coloured by comparison with the other. If the
    // session is on but one is absent, neither branch applies and the earlier figures stay.
    if (m_uiStatus == EAcceleratorUIStatus::on && quality && quality->line1 && quality->line2) {
        const LineQuality::Line& l1 = *quality->line1;
        const LineQuality::Line& l2 = *quality->line2;
        // The better figure of the two lines stands out; equal ones do not.
        const auto colour = [](double mine, double other) {
            return mine < other ? highlightColor() : plainValueColor();
        };
        setValue(m_delay1ValueLabel, QString::number(l1.delay), ms, colour(l1.delay, l2.delay));
        setValue(m_delay2ValueLabel, QString::number(l2.delay), ms, colour(l2.delay, l1.delay));
        // The text shows lossPercent, but the colour is decided by lossRate, so the highlight
        // follows the rate and not the printed number.
        setValue(m_loss1ValueLabel, QString::number(l1.lossPercent), percent,
                 colour(l1.lossRate, l2.lossRate));
        setValue(m_loss2ValueLabel, QString::number(l2.lossPercent), percent,
                 colour(l2.lossRate, l1.lossRate));
        setValue(m_local1ValueLabel, QString::number(l1.spikes), {}, colour(l1.spikes, l2.spikes));
        setValue(m_local2ValueLabel, QString::number(l2.spikes), {}, colour(l2.spikes, l1.spikes));
    } else if (m_uiStatus != EAcceleratorUIStatus::on) {
        // No colour is passed, so the dashes take the plain colour the labels were made with and
        // no highlight is left over.
        for (QLabel* label : {m_delay1ValueLabel, m_delay2ValueLabel}) {
            setValue(label, QStringLiteral("--"), ms);
        }
        for (QLabel* label : {m_loss1ValueLabel, m_loss2ValueLabel}) {
            setValue(label, QStringLiteral("--"), percent);
        }
        for (QLabel* label : {m_local1ValueLabel, m_local2ValueLabel}) {
            setValue(label, QStringLiteral("--"), {});
        }
    }
    // Read once, so both lines name the same network; as in the normal table, it is shown in every
    // state.
    const QString net = LineQualityMeter::networkType();
    setValue(m_net1ValueLabel, net, {}, plainValueColor());
    setValue(m_net2ValueLabel, net, {}, plainValueColor());
}
