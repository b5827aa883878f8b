/*
 * Lays out a page with two exclusive states, folded and unfolded, and turns clicks and wheel steps
 * into feed changes or calls to the rest of the app. The constructor builds the widgets of both
 * states and connects the feed, whose loading waits for the first show. The row and the grid show
 * two models of the same feed, and its signals update the counts and the banner. Clicks, the back
 * button and the wheel all switch state through setUnfold, which keeps m_unfold and the visible
 * widgets in step.
 */
#include "Main/GameList/accGamesListViewController.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/kwCycleScrollView.h"
#include "Main/GameList/catalogueTexts.h"
#include "Main/GameList/gameGridView.h"
#include "Main/GameList/mineGameListItem.h"
#include "Main/mainText.h"
#include "services/catalogue/externalLink.h"
#include "services/report/dataUploadManager.h"

using trimbly::appColor;
using trimbly::AppStyle;

namespace {

// The banner row's top and the lists' top, below the main window's top row.
constexpr int kTopY = kMainTopRowHeight;
// 72 + 251 = 323: the row of tiles starts here, right below the banner area.
constexpr int kTopHeight = kTopY + 251;

// A rounded panel of the page (corner radius 12) in one colour.
void fillPanel(QPainter& painter, const QRect& rect, trimbly::AppStyle::Role role) {
    // The hint stays set on the painter after the return, so what the my-games box draws next is
    // smoothed too.
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), 12, 12);
    painter.fillPath(path, appColor(role));
}

// The my-games box: a panel that acts on a click and brightens its count
// while the pointer is over it.
class MyGamesBox : public QAbstractButton {
  public:
    std::function<void()> onClick;
    // Set after construction; until then setCountAlpha does nothing.
    QLabel* count = nullptr;
    explicit MyGamesBox(QWidget* parent) : QAbstractButton(parent) {
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        // A button to the keyboard and the bus: Tab reaches it, Space presses.
        setFocusPolicy(Qt::TabFocus);
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (onClick) {
                onClick();
            }
        });
    }

  protected:
    // The cover ends 76 pixels above the lower edge, which leaves room for the title and the count
    // that placeViews puts 64 and 36 pixels above that edge.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        fillPanel(painter, rect(), AppStyle::Role::panel);
        // The box's cover: a stack of three tile outlines.
        const QRectF cover(20, 20, width() - 40, height() - 96);
        for (int i = 2; i >= 0; --i) {
            QPainterPath card;
            card.addRoundedRect(cover.adjusted(i * 14, i * 10, -i * 14, -i * 10).translated(0, -i * 6), 8, 8);
            painter.fillPath(card, appColor(AppStyle::Role::panelRaised, 1.0 - i * 0.25));
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(appColor(AppStyle::Role::background));
        painter.drawEllipse(cover.center(), 20, 20);
        painter.setPen(QPen(appColor(AppStyle::Role::text, 0.7), 2));
        painter.drawLine(cover.center() + QPointF(-7, 0), cover.center() + QPointF(7, 0));
        painter.drawLine(cover.center() + QPointF(0, -7), cover.center() + QPointF(0, 7));
        // Painted last so that the panel and the cover do not hide it.
        if (AppStyle::showsKeyboardFocus(this)) {
            AppStyle::paintFocusRing(painter, QRectF(rect()), 12);
        }
    }
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        setCountAlpha(1.0);
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        setCountAlpha(0.55);
    }

  public:
    void setCountAlpha(double alpha) {
        if (count != nullptr) {
            // A new style sheet replaces the whole old one, so the font size has to be repeated
            // with each colour. HexArgb keeps the alpha, which the plain hex form would drop.
            count->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;")
                                     .arg(appColor(AppStyle::Role::text, alpha).name(QColor::HexArgb)));
        }
    }
};

// The grey panel shown where the carousel goes while there are no advertisements.
class PlaceholderPanel : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        fillPanel(painter, rect(), AppStyle::Role::panelRaised);
    }
};

}  // namespace

// The clock and the picture loader in the kit are dereferenced here, so both must be set before
// the page is made. The parameter is moved from at once; all later code reads m_actions.
AccGamesListViewController::AccGamesListViewController(CatalogueActions actions, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions)) {
    // The opener captures nothing, so it does not depend on this page staying alive.
    ExternalLink::installDefaultOpener([](const QUrl& url) { QDesktopServices::openUrl(url); });
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, appColor(AppStyle::Role::background));
    setPalette(palette);

    // Holds everything above the row, so that setUnfold can hide the banner, its placeholder and
    // the my-games box with one call.
    m_top = new QWidget(this);
    m_bannerBg = new QWidget(m_top);
    m_bannerDefault = new PlaceholderPanel(m_top);
    m_banner = KWCycleScrollView::loadFromNib(*m_actions.kit.clock, *m_actions.kit.images, m_bannerBg);
    m_banner->itemClick = [this](int index) { bannerClicked(index); };
    // The placeholder stands in until the feed reports at least one advertisement.
    m_bannerBg->hide();
    auto* box = new MyGamesBox(m_top);
    m_myGames = box;
    m_myGameTitle = new QLabel(catalogueText("kw_game_store_count_title"), box);
    m_myGameTitle->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 500;")
                                     .arg(AppStyle::hex(AppStyle::Role::text)));
    m_myGameCount = new QLabel(catalogueText("kw_game_list_page_game_count_title"), box);
    // The label must be assigned before setCountAlpha, or the count would stay without its colour
    // and size until the pointer first enters or leaves the box.
    box->count = m_myGameCount;
    box->setCountAlpha(0.55);
    box->onClick = [this] { gotoMyGameAction(); };
    // The box has no text of its own, since its title is a separate label, so a screen reader
    // needs the name set here.
    box->setAccessibleName(m_myGameTitle->text());

    m_bar = new QWidget(this);
    m_back = new QPushButton(m_bar);
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setFixedSize(32, 32);
    m_back->setIcon(QIcon(trimbly::appImage(QStringLiteral("btn_common_back_normal"))));
    m_back->setIconSize(QSize(16, 16));
    m_back->setAccessibleName(trimbly::mainText(QStringLiteral("main_back")));
    m_back->setToolTip(m_back->accessibleName());
    m_back->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; }"
                                         " QPushButton:hover { background: %2; }")
                              .arg(appColor(AppStyle::Role::text, 0.05).name(QColor::HexArgb),
                                   appColor(AppStyle::Role::text, 0.1).name(QColor::HexArgb)));
    connect(m_back, &QPushButton::clicked, this, [this] { setUnfold(false); });
    auto* barTitle = new QLabel(catalogueText("kw_game_store_count_title"), m_bar);
    barTitle->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 500;")
                                .arg(AppStyle::hex(AppStyle::Role::text)));
    m_gameCount = new QLabel(QStringLiteral("0"), m_bar);
    m_gameCount->setAlignment(Qt::AlignCenter);
    m_gameCount->setMinimumWidth(32);
    m_gameCount->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 4px 8px;")
            .arg(AppStyle::hex(AppStyle::Role::muted),
                 appColor(AppStyle::Role::text, 0.05).name(QColor::HexArgb)));
    auto* barLayout = new QHBoxLayout(m_bar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(12);
    barLayout->addWidget(m_back);
    barLayout->addWidget(barTitle);
    barLayout->addWidget(m_gameCount);
    // Takes up the spare width and so keeps the button, the title and the count together at the
    // left.
    barLayout->addStretch(1);
    // The bar here and the grid below are hidden by hand to match m_unfold being false:
    // setUnfold(false) would return early and change nothing.
    m_bar->hide();

    m_row = new GameGridView(true, this);
    m_row->setObjectName(QStringLiteral("myGamesRow"));
    m_row->setAccessibleName(QStringLiteral("My games"));
    m_row->setModel(m_feed.rowModel());
    m_rowDelegate =
        new MineGameListItem(*m_actions.kit.clock, *m_actions.kit.images, MineGameListItem::ShowStyle::large,
                             MineGameListItem::OriginFromType::home, true, m_row);
    // A Qt view does not take ownership of its delegate.
    m_row->setItemDelegate(m_rowDelegate);
    m_grid = new GameGridView(false, this);
    m_grid->setObjectName(QStringLiteral("myGamesGrid"));
    m_grid->setAccessibleName(QStringLiteral("All my games"));
    m_grid->setModel(m_feed.gridModel());
    m_gridDelegate =
        new MineGameListItem(*m_actions.kit.clock, *m_actions.kit.images, MineGameListItem::ShowStyle::small,
                             MineGameListItem::OriginFromType::mine, true, m_grid);
    m_grid->setItemDelegate(m_gridDelegate);
    m_grid->hide();
    // Each delegate must be paired with the model of its own view, because the handlers look a
    // game up by its row number and the two models can hold different games in the same row.
    connectTiles(m_rowDelegate, m_feed.rowModel());
    connectTiles(m_gridDelegate, m_feed.gridModel());
    // A scroll area gets its wheel events on the viewport, so a filter on the view itself would
    // miss them. The cast gives the list a single pointer type.
    for (QWidget* view : {m_row->viewport(), m_grid->viewport(), static_cast<QWidget*>(m_banner)}) {
        view->installEventFilter(this);
    }

    // Both feed signals are connected before the first show starts the feed, so its first results
    // reach the page.
    connect(&m_feed, &MyGamesFeed::countChanged, this, &AccGamesListViewController::updateCounts);
    connect(&m_feed, &MyGamesFeed::advertisementsChanged, this, [this] {
        QStringList images;
        // The pictures keep the order of the advertisements, because bannerClicked uses the index
        // of a picture to find its advertisement.
        for (const HomeBannerItemModel& item : m_feed.advertisements()) {
            images.append(item.resourceURI);
        }
        m_banner->setImagesGroup(images);
        // The carousel's holder and the placeholder share one place, so exactly one of them is set
        // visible: the placeholder for an empty list, the holder otherwise.
        m_bannerBg->setVisible(!images.isEmpty());
        m_bannerDefault->setVisible(images.isEmpty());
    });
    placeViews();
}

// Serves both the row and the grid: the model passed in is captured, and a tile's index is turned
// into a game through it. An action the main window has not set is skipped.
void AccGamesListViewController::connectTiles(MineGameListItem* delegate, GameListModel* model) {
    connect(delegate, &MineGameListItem::addTileClicked, this, [this] {
        if (m_actions.selectMainTab) {
            m_actions.selectMainTab(1);
        }
    });
    connect(delegate, &MineGameListItem::opened, this, [this, model](const QModelIndex& index) {
        // A row without a game gives null and is ignored. The true opens the game's page without
        // starting acceleration, unlike the accelerate action below, which passes false.
        if (const ZVGameInfo* game = model->gameAt(index.row()); game && m_actions.accelerateGame) {
            m_actions.accelerateGame(*game, true);
        }
    });
    connect(delegate, &MineGameListItem::actionTriggered, this,
            [this, model, delegate](MineGameListItem::Action action, const QModelIndex& index) {
                const ZVGameInfo* found = model->gameAt(index.row());
                if (found == nullptr) {
                    return;
                }
                // Works on a copy, because the pointer leads into the model and the steps below
                // can change its list, as removing the game does.
                const ZVGameInfo game = *found;
                // The name depends on the delegate's origin as well as on the action, so the row
                // and the grid can report the same action differently.
                const QString event = MineGameListItem::clickEventName(action, delegate->from());
                switch (action) {
                    case MineGameListItem::Action::accelerate:
                        m_actions.reportClick(event);
                        if (m_actions.accelerateGame) {
                            m_actions.accelerateGame(game, false);
                        }
                        break;
                    // Stopping sends no click event from here, although the event name has been
                    // worked out.
                    case MineGameListItem::Action::stop:
                        if (m_actions.stopAcceleration) {
                            m_actions.stopAcceleration();
                        }
                        break;
                    case MineGameListItem::Action::zone:
                        m_actions.reportClick(event);
                        if (m_actions.chooseZone) {
                            m_actions.chooseZone(game);
                        }
                        break;
                    case MineGameListItem::Action::like:
                        // The click is reported only if toggleLike returns true, so the feed has
                        // to be asked first.
                        if (m_feed.toggleLike(game.game_id)) {
                            m_actions.reportClick(event);
                        }
                        break;
                    case MineGameListItem::Action::remove:
                        m_actions.reportClick(event);
                        m_feed.removeGame(game.game_id);
                        break;
                }
            });
}

void AccGamesListViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again whenever the page returns, for example after a tab change; the flag
    // lets the feed start just once. It is set before the call, so a show event arriving during
    // loading cannot start it again.
    if (!m_loaded) {
        m_loaded = true;
        viewDidLoad();
    }
}

void AccGamesListViewController::viewDidLoad() {
    m_feed.start();
}

void AccGamesListViewController::reloadGames() {
    m_feed.reloadGames();
}

// Keeps both counts equal: for 5 games the bar shows 5 and the box shows its title followed by
// (5).
void AccGamesListViewController::updateCounts(int count) {
    m_gameCount->setText(QString::number(count));
    m_myGameCount->setText(catalogueText("kw_game_list_page_game_count_title") + "(" +
                           QString::number(count) + ")");
}

void AccGamesListViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeViews();
}

// Places the widgets of both states, hidden ones included, so setUnfold needs no layout of its
// own. On a page 1000 wide the top area is 940 wide: 704 for the banner, a gap of 16 and 220 for
// the box.
void AccGamesListViewController::placeViews() {
    const int margin = 30;
    // The row and the grid reach 8 pixels past the margin on both sides: on a page 1000 wide they
    // run from 22 to 978.
    const int w = width() - 2 * margin + 16;
    m_top->setGeometry(margin, kTopY, width() - 2 * margin, kTopHeight - kTopY);
    const int boxWidth = 220;
    const int bannerWidth = m_top->width() - boxWidth - 16;
    m_bannerBg->setGeometry(0, 0, bannerWidth, m_top->height() - 16);
    // The placeholder is a sibling of the banner's holder and takes its geometry as it is. The
    // carousel is a child of the holder, so it needs the holder's rect, which starts at 0, 0.
    m_bannerDefault->setGeometry(m_bannerBg->geometry());
    m_banner->setGeometry(m_bannerBg->rect());
    m_myGames->setGeometry(bannerWidth + 16, 0, boxWidth, m_top->height() - 16);
    m_myGameTitle->setGeometry(20, m_myGames->height() - 64, boxWidth - 40, 24);
    m_myGameCount->setGeometry(20, m_myGames->height() - 36, boxWidth - 40, 20);
    m_row->setGeometry(margin - 8, kTopHeight, w, height() - kTopHeight);
    m_bar->setGeometry(margin, kTopY, width() - 2 * margin, 36);
    // The bar is 36 high, so starting 48 below its top leaves a gap of 12 above the grid.
    m_grid->setGeometry(margin - 8, kTopY + 48, w, height() - kTopY - 48);
}

void AccGamesListViewController::gotoMyGameAction() {
    m_actions.reportClick(QStringLiteral("homepage_mygame_click"));
    // The click is reported even when nothing unfolds. With fewer than kRowGames games the page
    // stays folded; handleWheel applies the same limit.
    if (m_feed.datasource().size() >= MyGamesFeed::kRowGames) {
        setUnfold(true);
    }
}

// Sole place that changes m_unfold. It does not check the number of games, so callers that want
// the limit test it first.
void AccGamesListViewController::setUnfold(bool unfold) {
    if (unfold == m_unfold) {
        return;
    }
    m_unfold = unfold;
    m_top->setVisible(!unfold);
    m_row->setVisible(!unfold);
    m_bar->setVisible(unfold);
    m_grid->setVisible(unfold);
    if (unfold) {
        m_grid->raise();
        // The view being left is scrolled back to its start, so it opens there next time. For the
        // grid this also means that an upward wheel step right after unfolding folds the page
        // again.
        m_row->horizontalScrollBar()->setValue(0);
    } else {
        m_row->raise();
        m_grid->verticalScrollBar()->setValue(0);
    }
}

// Switches state only at the edge of the content. Unfolded, a step of 120 folds the page if the
// grid is at its top; with the grid scrolled to 40 it is left to the grid. Folded, a step of -120
// unfolds it if there are enough games. A delta of 0 does nothing.
void AccGamesListViewController::handleWheel(double deltaY) {
    if (m_unfold) {
        if (m_grid->verticalScrollBar()->value() <= 0 && deltaY > 0) {
            setUnfold(false);
        }
    } else if (deltaY < 0 && m_feed.datasource().size() >= MyGamesFeed::kRowGames) {
        setUnfold(true);
    }
}

// Sees a wheel event before the watched view does, so handleWheel reads the scroll position from
// before this step. A step that brings the grid to its top therefore just scrolls, and the next
// one folds the page.
bool AccGamesListViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint delta = wheel->angleDelta();
        // Mostly sideways movement is left to the view: a delta of (-120, 30) is skipped, while
        // equal parts count as vertical.
        if (std::abs(delta.x()) <= std::abs(delta.y())) {
            handleWheel(delta.y());
        }
    }
    // The base class returns false, so the event still goes on to the view and scrolls it.
    return QWidget::eventFilter(watched, event);
}

// Receives wheel events that the child widgets do not accept, such as those over the my-games box.
// An event already handled by the filter may arrive here again without harm: after -120 has
// unfolded the page, a second -120 does nothing, since folding needs a positive delta.
void AccGamesListViewController::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    if (std::abs(delta.x()) <= std::abs(delta.y())) {
        handleWheel(delta.y());
    }
}

void AccGamesListViewController::bannerClicked(int index) {
    m_actions.reportClick(QStringLiteral("homepage_banner_click"));
    const QList<HomeBannerItemModel>& items = m_feed.advertisements();
    // The index comes from the carousel, while the list belongs to the feed, so it is checked
    // before use; an empty list ends here too. The click has been reported by then.
    if (index < 0 || index >= items.size()) {
        return;
    }
    ExternalLink::openServiceAddress(items[index].redirectURL);
}

void AccGamesListViewController::acceleratorStatusDidChange(bool on, qint64 gameId) {
    m_feed.setAcceleration(on, gameId);
}

void AccGamesListViewController::acceleratorDurationDidChange(const QString& durationText) {
    // While another tab is selected the running time is dropped, not stored, so the tiles catch up
    // with the next call after the return. If selectedTab is unset, each text is passed on.
    if (m_actions.selectedTab && m_actions.selectedTab() != 0) {
        return;
    }
    m_feed.setDurationText(durationText);
}

// Hides both views without touching m_unfold, from which showContent then knows which one to bring
// back. The top area and the bar stay as they are.
void AccGamesListViewController::hideContent() {
    m_row->hide();
    m_grid->hide();
}

void AccGamesListViewController::showContent() {
    m_row->setVisible(!m_unfold);
    m_grid->setVisible(m_unfold);
}
