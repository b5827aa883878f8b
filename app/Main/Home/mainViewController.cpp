/*
 * Builds the main window and decides what its content area shows: one of two pages, hidden and
 * shown rather than rebuilt, or the search results laid over them. m_selectedItemIndex holds the
 * chosen tab and m_currentVC its page. A click in the table reaches setSelectedItemIndex through
 * tableViewSelectionDidChange, which may refuse it; selectMainTab goes there directly.
 * m_restoringSelection marks changes the class makes to the table itself, so they are not taken
 * for clicks. The sign-in signals lead to refreshUserUI, which swaps the login button and the user
 * area.
 */
#include "Main/Home/mainViewController.h"

#include <algorithm>

#include <QEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/dqFocusAwareTextField.h"
#include "Common/kwToastView.h"
#include "Main/UserCenter/jxUserCenterViewController.h"
#include "Main/mainText.h"
#include "services/account/zvUserManager.h"

namespace trimbly {

namespace {

// The last mouse position in the main view's own coordinates, (0, 0) until the first move. One
// value for the whole program, read through mainWindowMouseLocation.
QPoint g_mouseLocation;

constexpr int kLeftWidth = 120;

// The decorated lower panel of the left column: a vertical gradient.
class GradientPanel : public LayerView {
  public:
    using LayerView::LayerView;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, QColor(16, 16, 16));
        gradient.setColorAt(1, QColor(31, 31, 31));
        p.fillRect(rect(), gradient);
    }
};

// A tab's page until the catalogue screens fill it: the page's own empty view.
QWidget* emptyPage(const QString& name, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(name);
    page->setAttribute(Qt::WA_StyledBackground, false);
    page->hide();
    return page;
}

}  // namespace

QString mainItemTitle(MainItemType type) {
    return mainText(type == MainItemType::myAccGame ? QStringLiteral("kw_main_tab_item_mine_game")
                                                    : QStringLiteral("kw_main_tab_item_all_game"));
}

QPoint mainWindowMouseLocation() {
    return g_mouseLocation;
}

MainViewController::MainViewController(MainWindowServices services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)) {
    setObjectName(QStringLiteral("MainViewController"));
    setMouseTracking(true);
    if (m_services.toasts != nullptr) {
        m_services.toasts->setDefaultParentView(this);
    }
    // The order matters: setSelectedItemIndex needs the table and the pages that setupUI makes,
    // and without it no page would be visible.
    setupUI();
    setSelectedItemIndex(0);
    if (m_services.users) {
        connect(m_services.users, &ZVUserManager::userInfoRefreshed, this,
                &MainViewController::refreshUserUI);
        connect(m_services.users, &ZVUserManager::loginStateChanged, this,
                &MainViewController::refreshUserUI);
    }
    // The signals report later changes; the state at the start has to be read once by hand.
    refreshUserUI();
}

MainViewController::~MainViewController() {
    // The toasts' default view is held weakly: it lets go of this by itself.
}

void MainViewController::styleIconButton(CustomHoverButton* button, const QString& normal,
                                         const QString& hover) {
    button->setFixedSize(36, 36);
    button->setIconSize(QSize(20, 20));
    button->setIcon(QIcon(appImage(normal)));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: 1px solid rgba(255, "
                       "255, 255, 13); border-radius: 8px; }"));
    QPointer<CustomHoverButton> guard(button);
    button->hoverStateCallback = [guard, normal, hover](bool inside) {
        if (guard) {
            guard->setIcon(QIcon(appImage(inside ? hover : normal)));
        }
    };
}

void MainViewController::setupUI() {
    // Places are worked out by hand from kWidth, kHeight and kLeftWidth, with no layout. Widgets
    // made later lie above earlier siblings, so the order of creation below also decides what
    // covers what.
    resize(kWidth, kHeight);

    contentView = new QWidget(this);
    contentView->setObjectName(QStringLiteral("contentView"));
    contentView->setGeometry(kLeftWidth, 0, kWidth - kLeftWidth, kHeight);
    contentView->setMouseTracking(true);

    leftView = new LayerView(this);
    leftView->setObjectName(QStringLiteral("leftView"));
    leftView->setGeometry(0, 0, kLeftWidth, kHeight);
    leftView->setBackgroundColor(appColor(AppStyle::Role::sidebar));

    leftBottomBackView = new GradientPanel(leftView);
    leftBottomBackView->setGeometry(0, kHeight - 180, kLeftWidth, 180);

    // The user area: the login button, or the member's avatar and name.
    loginBtn = new DQHoverButton(leftView);
    loginBtn->setObjectName(QStringLiteral("loginBtn"));
    loginBtn->setFont(appFont(11, QFont::Medium));
    loginBtn->setTitle(mainText(QStringLiteral("trq_mian_loginRegistButton_title")));
    {
        // One line when the title fits inside the pill with room at both
        // ends; a longer one (German, French) wraps between its words onto
        // two lines in a taller pill, centred on the same place.
        const int width = kLeftWidth - 20;
        // The text gets 100 - 2 * 12 = 76 pixels. If it wraps to a height of 28 at a line spacing
        // of 14, that is 2 lines, a pill of 2 * 14 + 14 = 42 and a top edge at 55 - 21 = 34; a
        // single line gives 30 and 40.
        const int margin = 12;
        const QFontMetrics metrics(loginBtn->titleFont());
        const QRect needed = metrics.boundingRect(QRect(0, 0, width - 2 * margin, 200),
                                                  Qt::AlignCenter | Qt::TextWordWrap, loginBtn->title());
        // Rounded because the measured height need not be an exact multiple of the line spacing;
        // the lower bound of 1 covers an empty title.
        const int lines = std::max(1, qRound(double(needed.height()) / metrics.lineSpacing()));
        const int height = lines == 1 ? 30 : lines * metrics.lineSpacing() + 14;
        loginBtn->setGeometry(10, 55 - height / 2, width, height);
        loginBtn->setTitleMargin(margin);
        loginBtn->setTitleAlignment(Qt::Alignment::fromInt(Qt::AlignCenter | Qt::TextWordWrap));
        loginBtn->setCornerRadius(lines == 1 ? 15 : 18);
    }
    loginBtn->setBorder(1, whiteAlpha(10));
    loginBtn->normalBoardColor = whiteAlpha(10);
    loginBtn->normalBackColor = whiteAlpha(3);
    loginBtn->hoverBackColor = whiteAlpha(3);
    loginBtn->normalTitleColor = appColor(AppStyle::Role::muted);
    loginBtn->hoverTitleColor = QColor(Qt::white);
    loginBtn->setLayerBackgroundColor(loginBtn->normalBackColor);
    loginBtn->setTitleColor(appColor(AppStyle::Role::muted));
    loginBtn->setCursor(Qt::PointingHandCursor);
    connect(loginBtn, &QPushButton::clicked, this, &MainViewController::loginAction);

    userView = new ZVCustomHoverView(leftView);
    userView->setObjectName(QStringLiteral("userView"));
    // Covers the same place as the login button; refreshUserUI shows exactly one of the two.
    userView->setGeometry(6, 18, kLeftWidth - 12, 86);
    userView->setCornerRadius(10);
    userView->setCursor(Qt::PointingHandCursor);
    headerView = new AvatarView(m_services.avatars, userView);
    headerView->setGeometry((userView->width() - 44) / 2, 6, 44, 44);
    // Lets the mouse through to userView, as for the name below, so that hovering and clicking
    // work over the whole area and not just around the picture.
    headerView->setAttribute(Qt::WA_TransparentForMouseEvents);
    nameLabel = new QLabel(userView);
    nameLabel->setGeometry(4, 56, userView->width() - 8, 22);
    nameLabel->setAlignment(Qt::AlignCenter);
    nameLabel->setFont(appFont(12, QFont::Medium));
    nameLabel->setStyleSheet(QStringLiteral("color: #ffffff; background: transparent;"));
    nameLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPointer<MainViewController> self(this);
    userView->hoverStateCallback = [self](bool hover) {
        if (self && self->userView) {
            self->userView->setBackgroundColor(hover ? whiteAlpha(5) : QColor(Qt::transparent));
        }
    };
    connect(userView, &ZVCustomHoverView::clicked, this, &MainViewController::showUserInfo);

    // The tabs: row 0 my games, row 1 the game store.
    m_tabModel = new TabItemModel(
        {TabItem{mainItemTitle(MainItemType::myAccGame), QStringLiteral("icon_main_item_home_normal"),
                 QStringLiteral("icon_main_item_home_selected")},
         TabItem{mainItemTitle(MainItemType::allGame), QStringLiteral("icon_main_item_computer_normal"),
                 QStringLiteral("icon_main_item_computer_selected")}},
        this);
    mainTableView = new QListView(leftView);
    mainTableView->setObjectName(QStringLiteral("mainTableView"));
    mainTableView->setGeometry(0, 124, kLeftWidth, 200);
    mainTableView->setModel(m_tabModel);
    mainTableView->setItemDelegate(new TabItemDelegate(TabItemDelegate::Look::Main, mainTableView));
    mainTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    mainTableView->setFrameShape(QFrame::NoFrame);
    mainTableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mainTableView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mainTableView->setMouseTracking(true);
    // Tab reaches the tabs; the arrows choose one.
    mainTableView->setFocusPolicy(Qt::TabFocus);
    mainTableView->setAccessibleName(mainText(QStringLiteral("main_tabs")));
    mainTableView->setAlternatingRowColors(false);
    mainTableView->setStyleSheet(QStringLiteral(
        "QListView { background: transparent; } QListView::item { background: transparent; }"));
    mainTableView->viewport()->setAttribute(Qt::WA_Hover);
    // Connected after setModel, which gives the view its selection model; a later setModel would
    // bring a new one without this connection.
    connect(mainTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });

    // The pages, kept for the window's life; only the current one is shown.
    m_accGamesListVC = m_services.makeMyGamesPage
                           ? m_services.makeMyGamesPage(contentView)
                           : emptyPage(QStringLiteral("AccGamesListViewController"), contentView);
    m_allGameVC = m_services.makeGameStorePage
                      ? m_services.makeGameStorePage(contentView)
                      : emptyPage(QStringLiteral("ZVAllGameRootViewController"), contentView);

    // The results lie over the whole content area, under the top row's field
    // and buttons (made after it), while a search is shown.
    m_searchResultVC = m_services.makeSearchResultPage ? m_services.makeSearchResultPage(this)
                                                       : new ZVSearchResultViewController({}, this);
    m_searchResultVC->setObjectName(QStringLiteral("ZVSearchResultViewController"));
    m_searchResultVC->setGeometry(contentView->geometry());
    m_searchResultVC->hide();
    // Puts the results above contentView and its pages but below the left column.
    m_searchResultVC->stackUnder(leftView);
    // A search hides the current page without forgetting it, so closing the results just shows it
    // again.
    m_searchResultVC->searchViewCloseBlock = [self] {
        if (self && self->m_currentVC) {
            self->m_currentVC->show();
        }
    };

    // The top row of the content area: the search field, then the
    // customer-service and settings buttons at the right.
    chatBtn = new CustomHoverButton(this);
    chatBtn->setObjectName(QStringLiteral("chatBtn"));
    styleIconButton(chatBtn, QStringLiteral("icon_main_top_chat_normal"),
                    QStringLiteral("icon_main_top_chat_hover"));
    chatBtn->move(kWidth - 24 - 36 - 12 - 36, 22);
    chatBtn->setAccessibleName(mainText(QStringLiteral("main_customer_service")));
    chatBtn->setToolTip(chatBtn->accessibleName());
    connect(chatBtn, &QPushButton::clicked, this, &MainViewController::chatAction);
    settingButton = new CustomHoverButton(this);
    settingButton->setObjectName(QStringLiteral("settingButton"));
    styleIconButton(settingButton, QStringLiteral("icon_main_top_setting_normal"),
                    QStringLiteral("icon_main_top_setting_hover"));
    settingButton->move(kWidth - 24 - 36, 22);
    settingButton->setAccessibleName(mainText(QStringLiteral("trq_settingWindow_title")));
    settingButton->setToolTip(settingButton->accessibleName());
    connect(settingButton, &QPushButton::clicked, this, &MainViewController::settingButtonClicked);

    searchView = new ZVMainSearchView(m_services.reports, this);
    searchView->setObjectName(QStringLiteral("ZVMainSearchView"));
    // Centred on the chat button's height, which therefore has to be placed first. The left edge
    // is 120 + 42 = 162.
    searchView->move(contentView->x() + 42, chatBtn->y() + (chatBtn->height() - searchView->height()) / 2);
    searchView->searchTextField()->setAccessibleName(QStringLiteral("Search games"));
    searchView->searchActionBlock = [self](const QString& text) {
        if (self) {
            self->search(text);
        }
    };
}

void MainViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), appColor(AppStyle::Role::background));
}

void MainViewController::mouseMoveEvent(QMouseEvent* event) {
    // Moves without a pressed button arrive because tracking is on; those over contentView pass up
    // to here, already converted to this view's coordinates, unless a child takes them.
    g_mouseLocation = event->position().toPoint();
    QWidget::mouseMoveEvent(event);
}

// Two steps: the first replaces the selection and fires selectionChanged, the second moves the
// keyboard's current row along without touching the selection, so the arrows start from the right
// tab. Callers that want no reaction raise m_restoringSelection around it.
void MainViewController::selectRow(int row) {
    const QModelIndex index = m_tabModel->index(row, 0);
    mainTableView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    mainTableView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
}

void MainViewController::tableViewSelectionDidChange() {
    if (m_restoringSelection) {
        return;
    }
    const QModelIndexList rows = mainTableView->selectionModel()->selectedRows();
    const int kept = m_selectedItemIndex.value_or(0);
    // By now the table has already moved to the clicked row, so a refusal means putting it back.
    // With tab 0 shown and row 1 clicked while acceleration starts, a message appears and row 0 is
    // selected again, with the page left as it is. An unset callback counts as not starting.
    if (m_services.accelerationStarting && m_services.accelerationStarting()) {
        if (m_services.toasts != nullptr) {
            m_services.toasts->show(mainText(QStringLiteral("wlm_accing_click_tab_text")), {}, Qt::white,
                                    this, 2.0);
        }
        // Without the flag this selectRow would call the handler again, which would refuse and
        // show the message once more.
        m_restoringSelection = true;
        selectRow(kept);
        m_restoringSelection = false;
        return;
    }
    if (rows.isEmpty()) {
        // The table keeps one selected row: a click that cleared it selects
        // the shown tab again.
        m_restoringSelection = true;
        selectRow(kept);
        m_restoringSelection = false;
        return;
    }
    if (rows.first().row() != m_selectedItemIndex) {
        setSelectedItemIndex(rows.first().row());
    }
}

void MainViewController::setSelectedItemIndex(int index) {
    m_selectedItemIndex = index;
    if (mainTableView->selectionModel()->selectedRows().value(0).row() != index ||
        mainTableView->selectionModel()->selectedRows().isEmpty()) {
        // The handler must not run in the middle of the switch; it could show the refusal message
        // for a change made by code.
        m_restoringSelection = true;
        // Any index other than 0 means the game store, here and in the choice of page below.
        selectRow(index == 0 ? 0 : 1);
        m_restoringSelection = false;
    }
    mainTableView->viewport()->update();
    if (m_currentVC) {
        m_currentVC->hide();
    }
    // Changing tabs also ends the view of a search, or the results would stay on top of the new
    // page.
    if (m_searchResultVC) {
        m_searchResultVC->hide();
    }
    QWidget* page = index == 0 ? m_accGamesListVC.data() : m_allGameVC.data();
    if (index != 0 && m_services.dismissGamePage) {
        m_services.dismissGamePage();
    }
    m_currentVC = page;
    page->setGeometry(contentView->rect());
    page->show();
}

void MainViewController::search(const QString& text) {
    // Empty text leaves the screen as it is; without this test the page would be hidden for a
    // search of nothing.
    if (text.isEmpty()) {
        return;
    }
    if (m_currentVC) {
        m_currentVC->hide();
    }
    m_searchResultVC->runSearch(text);
}

// Does not ask whether acceleration is starting: that check belongs to clicks in the table, so a
// switch made by code goes through.
void MainViewController::selectMainTab(int index) {
    setSelectedItemIndex(index);
    mainTableView->viewport()->update();
}

void MainViewController::refreshUserUI() {
    const bool signedIn = m_services.users && m_services.users->isSignedIn();
    loginBtn->setVisible(!signedIn);
    userView->setVisible(signedIn);
    if (signedIn) {
        // The extra info may be missing although the member is signed in; the avatar then gets an
        // empty address along with the default picture.
        const auto& expand = m_services.users->userExpandInfo();
        headerView->load(expand ? expand->icon_url : QString(),
                         appImage(QStringLiteral("image_avator_default")));
        nameLabel->setText(nameLabel->fontMetrics().elidedText(memberDisplayName(*m_services.users),
                                                               Qt::ElideRight, nameLabel->width()));
    } else {
        headerView->clear();
        nameLabel->clear();
        // A panel left open would go on showing the account just signed out. Its cover has to go
        // with it: it fills the window unseen and would swallow the next press.
        if (m_popover) {
            m_popover->hide();
            m_popoverCover->hide();
        }
    }
}

bool MainViewController::popoverVisible() const {
    return m_popover && m_popover->isVisible();
}

void PopoverCover::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (pressed) {
        pressed();
    }
}

void MainViewController::showUserInfo() {
    if (!m_services.users) {
        return;
    }
    // Built on first use and then kept; panel and cover are shown and hidden as a pair from here
    // on.
    if (!m_popover) {
        // A panel in the window, over a clear cover of the whole window: a
        // press anywhere outside it (the user area too) lands on the cover and
        // closes it, as a popover that resigns key does, and goes no further;
        // Escape closes it too. Being in the window, its rows are on the
        // accessibility bus and in the keyboard's order.
        m_popoverCover = new PopoverCover(this);
        m_popoverCover->setObjectName(QStringLiteral("accountPopoverCover"));
        m_popover = new QWidget(this);
        m_popover->setObjectName(QStringLiteral("platformSegmentPopover"));
        m_popover->setAttribute(Qt::WA_TranslucentBackground);
        m_popover->resize(JXUserCenterViewController::kWidth, JXUserCenterViewController::kHeight);
        m_popoverContentVC = new JXUserCenterViewController(
            *m_services.users, m_services.avatars, m_services.openLogUpload, m_services.signOut, m_popover);
        QPointer<MainViewController> self(this);
        // One way out for the panel's own close action, the cover and Escape, so none of them can
        // leave the cover behind.
        const auto close = [self] {
            if (self && self->m_popover) {
                self->m_popover->hide();
                self->m_popoverCover->hide();
            }
        };
        m_popoverContentVC->closeActionBlock = close;
        m_popoverCover->pressed = close;
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_popover);
        // Escape counts just while the keyboard focus is in the panel or a child of it, which is
        // why opening the panel sets the focus there.
        escape->setContext(Qt::WidgetWithChildrenShortcut);
        connect(escape, &QShortcut::activated, this, close);
        m_popover->hide();
        m_popoverCover->hide();
    }
    // The panel is kept between openings and the user data may have changed since, so its contents
    // are read again.
    m_popoverContentVC->reloadUserInfo();
    if (m_popover->isVisible()) {
        m_popover->hide();
        m_popoverCover->hide();
        return;
    }
    if (!leftView || !window()) {
        return;
    }
    m_popoverCover->setGeometry(rect());
    // Lands at x 120 + 10 = 130, just right of the left column.
    m_popover->move(leftView->mapTo(this, QPoint(leftView->width() + 10, 12)));
    m_popoverCover->show();
    // The cover goes up first and the panel over it; the other way round, a press on the panel's
    // rows would hit the cover and close it.
    m_popoverCover->raise();
    m_popover->show();
    m_popover->raise();
    m_popover->setFocus(Qt::PopupFocusReason);
    m_popoverContentVC->reloadUserInfo();
}

void MainViewController::loginAction() {
    if (m_services.showLogin) {
        m_services.showLogin();
    }
}

void MainViewController::chatAction() {
    if (m_services.openContactPage) {
        m_services.openContactPage();
    }
    // The click is reported whether or not there is a contact page to open.
    if (m_services.reportClick) {
        m_services.reportClick(QStringLiteral("homepage_customer_service_click"));
    }
}

void MainViewController::settingButtonClicked() {
    if (m_services.showSettings) {
        m_services.showSettings();
    }
}

}  // namespace trimbly
