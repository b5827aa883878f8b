/*
 * Runs a game search and shows its outcome as a grid of tiles or an empty state, under a header
 * with the result count. runSearch shows the page and hands the text to m_feed; the feed then
 * drives the page through two signals, one raising and dropping the loading overlay, the other
 * choosing between grid and empty state and updating the count. closeSearch hides the page first,
 * then clears the feed and tells the owner. The accelerator calls go straight into the feed's
 * model, which the grid displays.
 */
#include "Main/Search/zvSearchResultViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Common/appStyle.h"
#include "Common/zvLoadingMsgView.h"
#include "Main/GameList/catalogueTexts.h"
#include "Main/GameList/gameGridView.h"
#include "Main/GameList/mineGameListItem.h"
#include "Main/mainControls.h"
#include "Main/mainText.h"
#include "services/report/dataUploadManager.h"

using trimbly::appColor;
using trimbly::AppStyle;

ZVSearchResultViewController::ZVSearchResultViewController(CatalogueActions actions, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions)) {
    // The page lies over other content, so it has to paint its own background. Without auto-fill
    // the palette colour set below would not be drawn and what lies behind would show through.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, appColor(AppStyle::Role::background));
    setPalette(palette);

    m_back = trimbly::imageButton(QStringLiteral("image_searchResultView_back_normal"),
                                  QStringLiteral("image_searchResultView_back_hover"),
                                  trimbly::mainText(QStringLiteral("main_back")), QSize(32, 32), this);
    m_back->setFixedSize(32, 32);
    connect(m_back, &QPushButton::clicked, this, &ZVSearchResultViewController::closeSearch);
    m_count = new QLabel(this);
    m_count->setAlignment(Qt::AlignCenter);
    m_count->setFixedHeight(32);
    // The HexArgb form keeps the 6 % alpha in the style sheet; a plain name() would drop it and
    // give a solid block.
    m_count->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px;")
                               .arg(appColor(AppStyle::Role::text, 0.06).name(QColor::HexArgb)));
    m_tellUsText = new QLabel(catalogueText("trq_searchResult_top_tellUS_desp"), this);
    m_tellUsText->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(AppStyle::hex(AppStyle::Role::muted)));
    m_tellUs = new QPushButton(catalogueText("trq_searchResult_top_tellUS_title"), this);
    m_tellUs->setCursor(Qt::PointingHandCursor);
    m_tellUs->setStyleSheet(
        QStringLiteral("QPushButton { color: #97A0F8; background: transparent; border: none;"
                       " font-size: 12px; } QPushButton:hover { text-decoration: underline; }"));
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(m_back);
    top->addWidget(m_count);
    top->addStretch(1);
    top->addWidget(m_tellUsText);
    top->addWidget(m_tellUs);

    m_grid = new GameGridView(false, this);
    m_grid->setObjectName(QStringLiteral("searchResultGrid"));
    m_grid->setAccessibleName(QStringLiteral("Search results"));
    m_grid->setModel(m_feed.model());
    // The tiles draw on the kit's clock and pictures; a main window made
    // without its pages (and so without a kit) lists plain rows.
    if (m_actions.kit.clock != nullptr && m_actions.kit.images != nullptr) {
        // Parented to the grid, because setItemDelegate does not take ownership. m_delegate stays
        // null without a kit, and the tile connections further down depend on that.
        m_delegate = new MineGameListItem(*m_actions.kit.clock, *m_actions.kit.images,
                                          MineGameListItem::ShowStyle::small,
                                          MineGameListItem::OriginFromType::mine, false, m_grid);
        m_grid->setItemDelegate(m_delegate);
    }

    m_empty = new QWidget(this);
    auto* emptyLabel = new QLabel(catalogueText("trq_searchResultVC_noResult_content"), m_empty);
    emptyLabel->setAlignment(Qt::AlignCenter);
    emptyLabel->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(AppStyle::hex(AppStyle::Role::muted)));
    m_emptySubmit = new QPushButton(catalogueText("trq_searchResultVC_noResult_submitButton_title"), m_empty);
    m_emptySubmit->setCursor(Qt::PointingHandCursor);
    QFont submitFont;
    submitFont.setPixelSize(14);
    submitFont.setWeight(QFont::DemiBold);
    m_emptySubmit->setFont(submitFont);
    // The button is fitted to its text with 16 px on either side: a label 90 px wide gives a
    // button of 122 px. The width is measured with submitFont, so that must be the font the button
    // uses.
    m_emptySubmit->setFixedSize(QFontMetrics(submitFont).horizontalAdvance(m_emptySubmit->text()) + 32, 36);
    m_emptySubmit->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: #4650F0; border: none;"
                       " border-radius: 8px; } QPushButton:hover { background: #CC4650F0; }"));
    auto* emptyLayout = new QVBoxLayout(m_empty);
    // Stretches of 1 above and 2 below set the text higher than the middle: of 300 px to spare,
    // 100 go above and 200 below.
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(emptyLabel);
    emptyLayout->addSpacing(16);
    emptyLayout->addWidget(m_emptySubmit, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(2);
    m_empty->hide();

    // The results area: the grid, or the empty state in its place; while a
    // search runs it holds the loading overlay, under the header that stays
    // at the top.
    m_body = new QWidget(this);
    // Grid and empty state share one layout. A hidden widget takes no room there, so whichever of
    // the two is visible fills the whole body.
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->addWidget(m_grid, 1);
    body->addWidget(m_empty, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, kMainTopRowHeight, 12, 0);
    layout->setSpacing(16);
    layout->addLayout(top);
    layout->addWidget(m_body, 1);
    // Both buttons look up showSubmitWindow at the moment of the click, so the owner may set it
    // after construction; until then a click does nothing.
    for (QPushButton* button : {m_tellUs, m_emptySubmit}) {
        connect(button, &QPushButton::clicked, this, [this] {
            if (showSubmitWindow) {
                showSubmitWindow();
            }
        });
    }
    connect(&m_feed, &SearchFeed::loadingChanged, this, &ZVSearchResultViewController::setLoading);
    connect(&m_feed, &SearchFeed::resultsShown, this, &ZVSearchResultViewController::showResults);
    // Tiles have something to connect only when the kit gave the page a delegate; plain rows skip
    // this.
    if (m_delegate != nullptr) {
        connectBrowsingTiles(m_delegate, m_feed.model(), m_actions, this);
    }
    // Gives the count label its text and width before the first search, as its width is otherwise
    // set only when a result count arrives.
    updateGameCount(0);
    hide();
}

ZVSearchResultViewController::~ZVSearchResultViewController() {
    // This body runs before the members and the child widgets are destroyed, so the overlay is
    // dismissed while the body it was shown over still exists.
    if (m_loading) {
        m_loading->dismiss();
    }
}

void ZVSearchResultViewController::runSearch(const QString& text) {
    // Empty text changes nothing: a page already open keeps its results, and a closed one stays
    // closed.
    if (text.isEmpty()) {
        return;
    }
    // The page must be visible before the search starts. If the feed reports zero results within
    // the call, showResults checks isVisible() and would otherwise leave the empty state hidden.
    show();
    // Neither the old grid nor the old empty state should show while the search runs; showResults
    // brings back the right one. The header keeps the previous count until then.
    m_grid->hide();
    m_empty->hide();
    m_feed.search(text);
}

void ZVSearchResultViewController::showResults(int count) {
    m_grid->setVisible(count > 0);
    // The visibility check keeps a zero count that arrives after closing from marking the empty
    // state as shown for the next opening.
    m_empty->setVisible(count == 0 && isVisible());
    updateGameCount(count);
}

void ZVSearchResultViewController::updateGameCount(int count) {
    const QString title = catalogueText("trq_searchResult_top_allGame_all");
    // The title is escaped because the label shows rich text. The width below is measured from the
    // raw title, as escape sequences would count as extra characters.
    m_count->setText(
        QStringLiteral("<span style='color:#FFFFFF; font-size:14px; font-weight:500'>%1\uFF5C</span>"
                       "<span style='color:#97A0F8; font-size:14px; font-weight:500'>%2</span>")
            .arg(title.toHtmlEscaped())
            .arg(count));
    // Same size and weight as the spans above, so that the measurement fits what is drawn. The 60
    // px added to the text width leave 30 on each side of the centred text, and the label widens
    // as the count gains digits.
    QFont font;
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    m_count->setFixedWidth(
        QFontMetrics(font).horizontalAdvance(title + QChar(0xFF5C) + QString::number(count)) + 60);
}

void ZVSearchResultViewController::setLoading(bool loading) {
    // Repeated signals are harmless: a second true keeps the running overlay and a false without
    // one does nothing.
    if (loading && !m_loading) {
        m_loading =
            ZVLoadingMsgView::show(*m_actions.kit.clock, catalogueText("trq_common_content_loading"), m_body);
    } else if (!loading && m_loading) {
        m_loading->dismiss();
        // Cleared by hand so that the next search gets a new overlay, even if the dismissed one
        // has not been destroyed yet.
        m_loading = nullptr;
    }
}

void ZVSearchResultViewController::closeSearch() {
    // Hiding comes before clearing, so a zero count sent by clear() finds the page invisible and
    // does not raise the empty state.
    hide();
    m_feed.clear();
    m_empty->hide();
    updateGameCount(0);
    // Called last, when the page is already hidden and reset, so the owner sees the final state.
    if (searchViewCloseBlock) {
        searchViewCloseBlock();
    }
}

void ZVSearchResultViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
}

void ZVSearchResultViewController::acceleratorStatusDidChange(bool on, qint64 gameId) {
    // Passed on whether or not the page is showing, so the model does not miss a change made while
    // the page is hidden.
    m_feed.model()->setAcceleration(on, gameId);
}

void ZVSearchResultViewController::acceleratorDurationDidChange(const QString& durationText) {
    m_feed.model()->setDurationText(durationText);
}

bool ZVSearchResultViewController::isShowingLoading() const {
    return !m_loading.isNull();
}
