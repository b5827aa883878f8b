/*
 * A page that lists the games of one tag at a time, with the feed as the single source of its
 * state. The first show asks the feed for tags; the tags fill the segment bar, a picked segment
 * sends its tag id back to the feed, and the grid draws the feed's model directly. Scrolling to
 * the end asks for more games. The loading overlay, the empty label and the error view lie outside
 * the layout and follow the feed's signals.
 */
#include "Main/GameStore/zvAllGameRootViewController.h"

#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Common/appStyle.h"
#include "Common/commonNetErrorView.h"
#include "Common/kwToastView.h"
#include "Common/zvLoadingMsgView.h"
#include "Main/GameList/catalogueTexts.h"
#include "Main/GameList/gameGridView.h"
#include "Main/GameList/mineGameListItem.h"
#include "Main/GameStore/zvAllGameTopSegmentView.h"
#include "services/report/dataUploadManager.h"

using trimbly::appColor;
using trimbly::AppStyle;

ZVAllGameRootViewController::ZVAllGameRootViewController(CatalogueActions actions, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions)) {
    // A child widget does not fill its own background by default, so without this the Window
    // colour set below would not be painted.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, appColor(AppStyle::Role::background));
    setPalette(palette);

    m_segment = new ZVAllGameTopSegmentView(this);
    m_segment->setFixedHeight(44);
    m_segment->selectedSegmentBlock = [this](const ZVAllFGameSegmentModel& tag) {
        m_feed.selectTag(tag.tag_id);
    };
    m_grid = new GameGridView(false, this);
    m_grid->setObjectName(QStringLiteral("gameStoreGrid"));
    m_grid->setAccessibleName(QStringLiteral("Game store"));
    m_grid->setModel(m_feed.model());
    // The clock and the image loader are dereferenced unchecked here, so the kit must hold both
    // before the page is built; only its toasts may be null.
    m_delegate =
        new MineGameListItem(*m_actions.kit.clock, *m_actions.kit.images, MineGameListItem::ShowStyle::small,
                             MineGameListItem::OriginFromType::gameStore, false, m_grid);
    m_grid->setItemDelegate(m_delegate);
    m_empty = new QLabel(catalogueText("catalogue_store_empty"), this);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(AppStyle::hex(AppStyle::Role::muted)));
    m_empty->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, kMainTopRowHeight, 12, 0);
    layout->setSpacing(12);
    layout->addWidget(m_segment);
    layout->addWidget(m_grid, 1);

    connect(m_grid->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { checkLoadMore(); });
    connect(&m_feed, &GameStoreFeed::loadingChanged, this, &ZVAllGameRootViewController::setLoading);
    connect(&m_feed, &GameStoreFeed::tagsArrived, this, [this] {
        m_segment->show();
        m_segment->setSegments(m_feed.normalTags(), m_feed.platformTags());
    });
    connect(&m_feed, &GameStoreFeed::noTags, this, [this] {
        setLoading(false);
        m_segment->hide();
    });
    connect(&m_feed, &GameStoreFeed::tagsFailed, this, [this](const QString& message) {
        setLoading(false);
        showToast(message);
        // Built on the first tag failure and reused for later ones, so the retry callback and the
        // text are set once. The geometry is set on each failure, as no layout sizes this view.
        if (!m_netError) {
            m_netError = new CommonNetErrorView(this);
            m_netError->refreshBlock = [this] { requestTagList(); };
            m_netError->messageLabel()->setText(catalogueText("catalogue_net_error"));
        }
        m_netError->setGeometry(rect());
        m_netError->show();
        m_netError->raise();
    });
    connect(&m_feed, &GameStoreFeed::gamesFailed, this,
            [this] { showToast(catalogueText("trq_allGameView_getGames_error")); });
    connect(m_feed.model(), &QAbstractItemModel::modelReset, this, &ZVAllGameRootViewController::updateEmpty);

    connectBrowsingTiles(m_delegate, m_feed.model(), m_actions, this);
}

ZVAllGameRootViewController::~ZVAllGameRootViewController() {
    if (m_loading) {
        m_loading->dismiss();
    }
}

void ZVAllGameRootViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come each time the page reappears; the flag limits the tag request to the first.
    // It also keeps the empty label hidden until then.
    if (!m_loaded) {
        m_loaded = true;
        viewDidLoad();
    }
}

void ZVAllGameRootViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_netError) {
        m_netError->setGeometry(rect());
    }
    m_empty->setGeometry(m_grid->geometry());
}

void ZVAllGameRootViewController::showToast(const QString& text) {
    if (m_actions.kit.toasts != nullptr) {
        m_actions.kit.toasts->show(text);
    }
}

void ZVAllGameRootViewController::viewDidLoad() {
    requestTagList();
}

void ZVAllGameRootViewController::requestTagList() {
    setLoading(true);
    m_feed.requestTags();
}

void ZVAllGameRootViewController::setLoading(bool loading) {
    // Repeated calls with true keep the overlay already up, so a load announced both by
    // requestTagList and by the feed shows just one. Clearing the pointer after dismissal lets the
    // next load create a new one.
    if (loading && !m_loading) {
        m_loading = ZVLoadingMsgView::show(*m_actions.kit.clock, {}, m_grid);
    } else if (!loading && m_loading) {
        m_loading->dismiss();
        m_loading = nullptr;
    }
    if (!loading) {
        updateEmpty();
    }
}

void ZVAllGameRootViewController::updateEmpty() {
    // No rows alone is not enough: while a load runs, or when the segment bar is hidden or has no
    // segments, the label stays away. isVisible is also false while the page itself is hidden.
    const bool empty = m_loaded && !m_feed.isLoading() && m_feed.model()->rowCount() == 0 &&
                       m_segment->isVisible() && !m_segment->showSegmentArray().isEmpty();
    m_empty->setGeometry(m_grid->geometry());
    m_empty->setVisible(empty);
    if (empty) {
        m_empty->raise();
    }
}

void ZVAllGameRootViewController::checkLoadMore() {
    const QScrollBar* bar = m_grid->verticalScrollBar();
    const int offset = bar->value();
    // A list too short to scroll has value 0 and maximum 0, which passes the first test; the
    // second stops it from loading. With a maximum of 1200, 1199 does nothing and 1200 loads more.
    if (offset >= bar->maximum() && offset > 0) {
        m_feed.loadMore();
    }
}

void ZVAllGameRootViewController::acceleratorStatusDidChange(bool on, qint64 gameId) {
    m_feed.model()->setAcceleration(on, gameId);
}

void ZVAllGameRootViewController::acceleratorDurationDidChange(const QString& durationText) {
    // Duration texts are dropped while a tab other than 1 is selected; with no selectedTab
    // callback they all pass. Acceleration changes above are not filtered this way.
    if (m_actions.selectedTab && m_actions.selectedTab() != 1) {
        return;
    }
    m_feed.model()->setDurationText(durationText);
}

bool ZVAllGameRootViewController::isShowingLoading() const {
    return !m_loading.isNull();
}

// Null until a tag request has failed for the first time.
CommonNetErrorView* ZVAllGameRootViewController::netErrorView() const {
    return m_netError.data();
}
