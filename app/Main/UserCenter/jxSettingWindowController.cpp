/*
 * Builds the settings window: a two-row list on the left chooses between a setup page and an about
 * page on the right. A click in the list reaches tableViewSelectionDidChange and then selectTab,
 * which creates the page on first use, hides the old one and shows the new one. The pages do no
 * outside work themselves but call the functions in SettingServices, testing each one before use.
 * A language choice passes from the popup list to confirmLanguage, which asks first, then saves
 * and relaunches. Answers that come later are dropped when their page is gone.
 */
#include "Main/UserCenter/jxSettingWindowController.h"

#include <QItemSelectionModel>
#include <QPainter>
#include <QPainterPath>

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/kwToastView.h"
#include "Common/roundedCornersEffect.h"
#include "Main/mainControls.h"
#include "Main/mainText.h"
#include "services/common/alertPresenter.h"
#include "services/localisation/jxLocalizationManager.h"

namespace trimbly {

namespace {

// Used for the column itself and for the width of both pages, so the two sides move together when
// it changes.
constexpr int kLeftWidth = 210;

// The tab column: its outer corners follow the window panel's rounding.
class LeftPanel : public LayerView {
  public:
    using LayerView::LayerView;

  protected:
    // The rounded rectangle is as wide as the whole panel, not the column. Its right corners
    // therefore lie outside the column, and the intersection keeps only the two left ones round.
    // The radius of 15 is the panel's 16 less the border of 1 by which the column is inset.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath panel;
        panel.addRoundedRect(QRectF(0, 0, JXSettingWindowController::kWidth - 2, height()), 15, 15);
        QPainterPath column;
        column.addRect(QRectF(0, 0, width(), height()));
        p.fillPath(panel.intersected(column), QColor(0x18, 0x18, 0x18));
    }
};

// The normal and hover colours are stored for later pointer changes, while setTitleColor and
// setLayerBackgroundColor set the look the button starts with.
void styleLinkButton(DQHoverButton* button, const QString& title, const QColor& normal, const QColor& hover,
                     bool underlined) {
    QFont font = appFont(14, QFont::Normal);
    font.setUnderline(underlined);
    button->setFont(font);
    button->setTitle(title);
    button->normalBackColor = Qt::transparent;
    button->hoverBackColor = Qt::transparent;
    button->setLayerBackgroundColor(Qt::transparent);
    button->normalTitleColor = normal;
    button->hoverTitleColor = hover;
    button->setTitleColor(normal);
    button->setCursor(Qt::PointingHandCursor);
    button->setTitleAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

}  // namespace

QString settingTabTitle(JXSettingTabType type) {
    return mainText(type == JXSettingTabType::setup ? QStringLiteral("trq_settingVC_tab_setup")
                                                    : QStringLiteral("trq_settingVC_tab_about"));
}

// --- setup page ---

JXSettingSoftSetView::JXSettingSoftSetView(const SettingServices& services, QWidget* parent)
    : QWidget(parent), m_services(services) {
    setObjectName(QStringLiteral("JXSettingSoftSetView"));
    // The size comes first because the children below are placed against width(). There is no
    // layout that would move them after a later resize.
    resize(JXSettingWindowController::kWidth - kLeftWidth, JXSettingWindowController::kHeight - 64);
    softSetTitleLabel = styledLabel(mainText(QStringLiteral("trq_settingView_softSet_title")), 16,
                                    QFont::DemiBold, QStringLiteral("#ffffff"), this);
    softSetTitleLabel->setGeometry(30, 8, 360, 24);
    systemSetBackView = new LayerView(this);
    systemSetBackView->setBackgroundColor(appColor(AppStyle::Role::panelRaised));
    systemSetBackView->setCornerRadius(8);
    systemSetBackView->setGeometry(30, 44, width() - 60, 112);
    systemSetTitleLabel =
        styledLabel(mainText(QStringLiteral("trq_settingView_softSet_systemSet_title")), 13, QFont::Medium,
                    QStringLiteral("rgba(255, 255, 255, 140)"), systemSetBackView);
    systemSetTitleLabel->setGeometry(16, 10, 300, 24);
    langugeBackView = new ZVCustomHoverView(systemSetBackView);
    langugeBackView->setCornerRadius(8);
    // The row ends at 44 + 56 = 100 in a panel 112 high, which leaves 12 below it.
    langugeBackView->setGeometry(6, 44, systemSetBackView->width() - 12, 56);
    // The row stores this callback itself, so the guarded pointer avoids using a row that is being
    // destroyed.
    QPointer<ZVCustomHoverView> row(langugeBackView);
    langugeBackView->hoverStateCallback = [row](bool hover) {
        if (row) {
            row->setBackgroundColor(hover ? whiteAlpha(5) : QColor(Qt::transparent));
        }
    };
    langugeTitleLabel =
        styledLabel(mainText(QStringLiteral("trq_settingView_softSet_systemSet_langugeSet_title")), 14,
                    QFont::Normal, QStringLiteral("#ffffff"), langugeBackView);
    langugeTitleLabel->setGeometry(10, 0, 180, 56);
    languageContentButton = new DQHoverButton(langugeBackView);
    // The width of 152 equals the language list's kWidth, so the popup lines up with both edges of
    // the button. The 12 above and the height of 32 centre it in the row of 56.
    languageContentButton->setGeometry(langugeBackView->width() - 10 - 152, 12, 152, 32);
    languageContentButton->setFont(appFont(13, QFont::Normal));
    languageContentButton->setCornerRadius(8);
    languageContentButton->setBorder(1, whiteAlpha(10));
    languageContentButton->normalBoardColor = whiteAlpha(10);
    languageContentButton->normalBackColor = appColor(AppStyle::Role::panel);
    languageContentButton->hoverBackColor = QColor(0x33, 0x33, 0x33);
    languageContentButton->setLayerBackgroundColor(languageContentButton->normalBackColor);
    languageContentButton->setTitleColor(Qt::white);
    languageContentButton->setCursor(Qt::PointingHandCursor);
    // Only a first title: updateLanguageTitle replaces it when the tab is selected, before the
    // page is shown.
    languageContentButton->setTitle(
        mainText(QStringLiteral("trq_settingView_softSet_systemSet_langugeContent_title_en")));
    connect(languageContentButton, &QPushButton::clicked, this, &JXSettingSoftSetView::languageButtonClicked);
}

// Reads the model anew on each call, so the title follows a language changed elsewhere. A code
// without a display name gets the automatic title rather than an empty button. It is called when
// the window is shown and when the setup tab is selected.
void JXSettingSoftSetView::updateLanguageTitle() {
    languageSettingModel = currentLanguageModel();
    const QString name = languageDisplayName(languageSettingModel.currentLanguageID);
    languageContentButton->setTitle(
        name.isEmpty() ? mainText(QStringLiteral("trq_setting_language_auto_title")) : name);
}

// The popup is created on the first click and kept. Each click reads the current language again,
// so the check mark is not taken from an earlier opening.
void JXSettingSoftSetView::languageButtonClicked() {
    languageSettingModel = currentLanguageModel();
    if (!m_popover) {
        // The popup flag makes it a window of its own, which may reach past the edges of the
        // settings window, while the parent still owns and deletes it.
        m_popover = new QWidget(this, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        m_popover->setAttribute(Qt::WA_TranslucentBackground);
        // The click that closes the popup on the button goes no further, so
        // the button toggles it.
        m_popover->setAttribute(Qt::WA_NoMouseReplay);
        QPointer<JXSettingSoftSetView> self(this);
        popoverContentVC = new JXLanguageChooseListViewController(
            [self](const JXLanguageBaseModel& language) {
                if (self) {
                    self->confirmLanguage(language);
                }
            },
            m_services.reportClick, m_popover);
    }
    // The rows are renewed before the list's size is read below, so the popup fits the present
    // number of languages.
    popoverContentVC->reloadLanguages(languageSettingModel);
    if (m_popover->isVisible()) {
        m_popover->hide();
        return;
    }
    if (!languageContentButton || !window()) {
        return;
    }
    m_popover->resize(popoverContentVC->size());
    // A popup is placed in screen coordinates, so the point is converted from the button's own.
    // With a height of 32 it starts 42 below the button's top, a gap of 10.
    m_popover->move(languageContentButton->mapToGlobal(QPoint(0, languageContentButton->height() + 10)));
    m_popover->show();
    popoverContentVC->reloadLanguages(languageSettingModel);
}

// Nothing is saved until the user confirms. Without an alert presenter the question cannot be
// asked, and the choice is dropped.
void JXSettingSoftSetView::confirmLanguage(const JXLanguageBaseModel& language) {
    // An open popup holds the mouse and keyboard input, so it has to go before the alert can be
    // used.
    if (m_popover) {
        m_popover->hide();
    }
    if (!m_services.alerts) {
        return;
    }
    AlertRequest request;
    request.message = mainText(QStringLiteral("trq_changeLanguage_alert_confirm_content"));
    // The order matters: the answer is the index of the pressed button, and the callback below
    // takes 0 as the confirmation. Swapping the two would restart on cancel.
    request.buttons = {mainText(QStringLiteral("trq_changeLanguage_alert_confirm_comfirm")),
                       mainText(QStringLiteral("trq_changeLanguage_alert_confirm_cancel"))};
    QPointer<JXSettingSoftSetView> self(this);
    // The answer comes after this call may have returned, when the reference to the row's model
    // may no longer be valid, so the code is copied.
    const QString code = language.languageID;
    m_services.alerts->open(request, [self, code](int pressed) {
        if (!self || pressed != 0) {
            return;
        }
        if (self->m_services.saveLanguage) {
            // Saved before the relaunch, so that the new start finds the choice. The service
            // receives the index of the language, not its code.
            self->m_services.saveLanguage(JXLocalizationManager::languageIndex(code));
        }
        if (self->m_services.relaunch) {
            self->m_services.relaunch();
        }
    });
}

// --- about page ---

QString JXSettingAboutView::versionText(const QString& version) {
    // The version is expected without a leading v: "1.2.0" gives the title followed by " v1.2.0".
    return mainText(QStringLiteral("trq_setting_about_version_title")) + QStringLiteral(" v") + version;
}

JXSettingAboutView::JXSettingAboutView(const SettingServices& services, QWidget* parent)
    : QWidget(parent), m_services(services) {
    setObjectName(QStringLiteral("JXSettingAboutView"));
    resize(JXSettingWindowController::kWidth - kLeftWidth, JXSettingWindowController::kHeight - 64);
    iconView = new QLabel(this);
    iconView->setPixmap(appImage(QStringLiteral("image_app_mark")));
    iconView->setGeometry((width() - 64) / 2, 24, 64, 64);
    auto* name = styledLabel(QStringLiteral("Trimbly"), 20, QFont::DemiBold, QStringLiteral("#ffffff"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setGeometry(0, 98, width(), 28);
    versionLabel = styledLabel(versionText(services.appVersion), 14, QFont::Normal,
                               QStringLiteral("rgba(255, 255, 255, 140)"), this);
    versionLabel->setAlignment(Qt::AlignCenter);
    versionLabel->setGeometry(0, 128, width(), 22);

    updateButton = new DQHoverButton(this);
    updateButton->setFont(appFont(14, QFont::DemiBold));
    updateButton->setTitle(mainText(QStringLiteral("wlm_update_immediately")));
    updateButton->setCornerRadius(8);
    updateButton->normalBackColor = appColor(AppStyle::Role::accent);
    updateButton->hoverBackColor = appColor(AppStyle::Role::accentHover);
    updateButton->setLayerBackgroundColor(updateButton->normalBackColor);
    updateButton->setTitleColor(Qt::white);
    updateButton->setCursor(Qt::PointingHandCursor);
    // Measured after the font and the title are set, since both decide the width. A title 90 wide
    // gives a button of 120, with 15 on each side, centred by the next line.
    const int updateWidth =
        updateButton->fontMetrics().horizontalAdvance(updateButton->attributedTitle().string()) + 30;
    updateButton->setGeometry((width() - updateWidth) / 2, 168, updateWidth, 36);
    connect(updateButton, &QPushButton::clicked, this, &JXSettingAboutView::updateAction);

    privacyButton = new DQHoverButton(this);
    // A link that reads as one: the app's link colour, underlined, lighter
    // under the pointer; it opens in the browser.
    styleLinkButton(privacyButton, mainText(QStringLiteral("trq_setting_about_privacy_title")),
                    QColor(0x97, 0xA0, 0xF8), QColor(0xC4, 0xC9, 0xFB), true);
    // The two links are placed from the bottom up. This one ends at height() - 48, which leaves 4
    // before the address below it, and that one ends 20 above the page's edge.
    privacyButton->setGeometry(30, height() - 72, width() - 60, 24);
    connect(privacyButton, &QPushButton::clicked, this, &JXSettingAboutView::privacyButtonClicked);

    webButton = new DQHoverButton(this);
    // The address serves as the title too, so the text shown and the page opened come from the
    // same field.
    styleLinkButton(webButton, services.webSiteAddress, whiteAlpha(55), Qt::white, true);
    webButton->setGeometry(30, height() - 44, width() - 60, 24);
    connect(webButton, &QPushButton::clicked, this, &JXSettingAboutView::webButtonClicked);
}

// The result may arrive after the page or the toasts are gone, so both are held weakly. The page
// speaks only when no update was offered; an offered one gets no message from here.
void JXSettingAboutView::updateAction() {
    if (!m_services.checkForUpdate) {
        return;
    }
    QPointer<JXSettingAboutView> self(this);
    // Copied out of the services because those belong to the page, which may not exist any more
    // when the answer comes.
    QPointer<Toasts> toasts = m_services.toasts;
    m_services.checkForUpdate([self, toasts](bool offered) {
        if (self && toasts && !offered) {
            toasts->show(mainText(QStringLiteral("wlm_check_update_tip_text")), {}, Qt::white, self, 2.0);
        }
    });
}

void JXSettingAboutView::privacyButtonClicked() {
    if (m_services.openAddress) {
        m_services.openAddress(m_services.privacyAddress);
    }
}

void JXSettingAboutView::webButtonClicked() {
    if (m_services.openAddress) {
        m_services.openAddress(m_services.webSiteAddress);
    }
}

// --- window ---

JXSettingWindowController::JXSettingWindowController(SettingServices services, QWidget* parent)
    : ZVNoTitleBarBaseWindow(parent), m_services(std::move(services)) {
    setObjectName(QStringLiteral("JXSettingWindowController"));
    setAttribute(Qt::WA_TranslucentBackground);
    // There is no title bar to drag, so the window is moved by its background.
    setMovableByWindowBackground(true);
    // Has to come before rect() is read below, as the panel takes its size from it.
    resize(kWidth, kHeight);
    mainBackView = new LayerView(this);
    mainBackView->setGeometry(rect());
    mainBackView->setBackgroundColor(appColor(AppStyle::Role::panel));
    mainBackView->setCornerRadius(16);
    mainBackView->setBorder(1, appColor(AppStyle::Role::border));
    // The two columns reach the panel's edges: they are cut to its rounded
    // corners too, smoothly.
    mainBackView->setGraphicsEffect(new RoundedCornersEffect(16, mainBackView));
    mainBackView->setAttribute(Qt::WA_TransparentForMouseEvents, false);

    leftView = new LeftPanel(mainBackView);
    // Inset by 1 on the outer sides, so the panel's border stays visible around the column.
    leftView->setGeometry(1, 1, kLeftWidth, kHeight - 2);
    rightView = new LayerView(mainBackView);
    // Starts at 64 to leave a strip for the close button, which ends at 20 + 24 = 44. The right
    // and bottom edges stop 1 short of the panel's, clear of its border.
    rightView->setGeometry(kLeftWidth + 1, 64, kWidth - kLeftWidth - 2, kHeight - 65);
    rightView->setBackgroundColor(appColor(AppStyle::Role::panel));

    titleLabel = styledLabel(mainText(QStringLiteral("trq_settingWindow_title")), 18, QFont::DemiBold,
                             QStringLiteral("#ffffff"), leftView);
    titleLabel->setGeometry(32, 22, kLeftWidth - 40, 28);

    closeButton = closeIconButton(mainBackView);
    closeButton->move(kWidth - 20 - 24, 20);
    connect(closeButton, &QPushButton::clicked, this, &JXSettingWindowController::closeButtonclicked);

    // The order is fixed: selectTab takes row 0 as the setup page and the other row as the about
    // page.
    m_model = new TabItemModel({TabItem{settingTabTitle(JXSettingTabType::setup), {}, {}},
                                TabItem{settingTabTitle(JXSettingTabType::about), {}, {}}},
                               this);
    tableView = new QListView(leftView);
    // Room for two rows of 56, with both scroll bars off below, so another tab needs a greater
    // height here.
    tableView->setGeometry(0, 72, kLeftWidth, 2 * 56);
    tableView->setModel(m_model);
    tableView->setItemDelegate(new TabItemDelegate(TabItemDelegate::Look::Settings, tableView));
    tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView->setFrameShape(QFrame::NoFrame);
    tableView->setFocusPolicy(Qt::NoFocus);
    tableView->setMouseTracking(true);
    // The viewport is the widget under the pointer, so the hover attribute goes there and not on
    // the list.
    tableView->viewport()->setAttribute(Qt::WA_Hover);
    tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // Connected after setModel, because that call gives the list a new selection model and a
    // connection to the earlier one would be lost.
    connect(tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
    // Comes last: it needs the model, the list and the right column, which becomes the parent of
    // the page it creates.
    selectTab(0);
}

JXSettingWindowController::~JXSettingWindowController() = default;

// Created on first use and hidden, so that only selectTab decides when it appears. The right
// column owns it, and later calls return the same page.
JXSettingSoftSetView* JXSettingWindowController::settingView() {
    if (!m_settingView) {
        m_settingView = new JXSettingSoftSetView(m_services, rightView);
        m_settingView->hide();
    }
    return m_settingView;
}

JXSettingAboutView* JXSettingWindowController::aboutView() {
    if (!m_aboutView) {
        m_aboutView = new JXSettingAboutView(m_services, rightView);
        m_aboutView->hide();
    }
    return m_aboutView;
}

// Also brings a window that is already open to the front. The selected tab stays as it was; the
// language title is refreshed even when the about page is showing.
void JXSettingWindowController::showWindow() {
    show();
    raise();
    activateWindow();
    settingView()->updateLanguageTitle();
}

void JXSettingWindowController::tableViewSelectionDidChange() {
    // The change came from selectTab itself, which would otherwise be entered again from within
    // its own selection.
    if (m_selecting) {
        return;
    }
    const QModelIndexList rows = tableView->selectionModel()->selectedRows();
    // The list keeps one selected row: a click that cleared it selects the
    // shown tab again.
    selectTab(rows.isEmpty() ? m_selectedItemIndex.value_or(0) : rows.first().row());
}

// Shows the page for an index and marks its row, whether the call comes from a click or from code.
// An index other than 0 means the about page: 5 would select row 1, though the stored index stays
// 5.
void JXSettingWindowController::selectTab(int index) {
    m_selectedItemIndex = index;
    // Set around both selection calls, since the first one can emit selectionChanged before it
    // returns.
    m_selecting = true;
    const QModelIndex row = m_model->index(index == 0 ? 0 : 1, 0);
    tableView->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect);
    // Moves the current row along with the selection; NoUpdate keeps this call from changing what
    // is selected.
    tableView->selectionModel()->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
    m_selecting = false;
    tableView->viewport()->update();
    // Null on the first call, from the constructor. When the shown tab is chosen again, its page
    // is hidden here and shown again below.
    if (m_currentView) {
        m_currentView->hide();
    }
    QWidget* page = nullptr;
    if (index == 0) {
        settingView()->updateLanguageTitle();
        page = settingView();
    } else {
        page = aboutView();
    }
    m_currentView = page;
    // Fitted at each switch, because the page was created with a size of its own, slightly larger
    // than the right column.
    page->setGeometry(rightView->rect());
    page->show();
}

}  // namespace trimbly
