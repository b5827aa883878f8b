// The main window, the account popover, the settings window and the update
// windows as real widgets with real clicks: both tabs and the refused switch
// while an acceleration starts, the user area signed out and signed in (a
// member from the test service), the popover's rows and its sign-out, the
// setup and about pages with the language list, and a picture of each of
// those windows. The main window's own pictures are taken with its real
// pages, in gamePageHostTest.cpp.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>

#include "Common/alertWindowPresenter.h"
#include "Common/animationClock.h"
#include "Common/appStyle.h"
#include "Common/customLabel.h"
#include "Common/kwToastView.h"
#include "Main/UserCenter/jxUploadLogSuccessAlertWindow.h"
#include "Main/appWindows.h"
#include "Main/tabItemModel.h"
#include "services/identity/commonTool.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/update/versionControlManager.h"
#include "tests/app/shell/shellTestSupport.h"
#include "tests/app/support/widgetPicture.h"

using namespace shellTest;
using namespace trimbly;

namespace {

// The widget drawn over the colour it sits on in the app (windows with round
// corners and popups are translucent around their panel).
void picture(QWidget& widget, const QString& name, const QColor& backdrop = QColor(0x14, 0x14, 0x14)) {
    // Events still queued, such as layout and repaint requests, are handled first, so the picture
    // shows the state the test has just caused. A failed write is reported with EXPECT, so the
    // rest of the test still runs.
    QCoreApplication::processEvents();
    EXPECT_FALSE(trimblytest::writePictureOn(widget, backdrop, name).isEmpty()) << name.toStdString();
}

// Runs AppWindows over the real user manager, settings and version manager, which are shared by
// the whole process, while alerts, toasts, clicks and browser links go to objects of the fixture.
// Each test therefore starts from cleared shared state and reads its effects from these members.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        // Both addresses are written after the settings reset, so the reset can't remove them. The
        // about page's links are later compared with exactly this host.
        AppSettings::shared().setValue("kWebPageHost", "https://www.example.test");
        AppSettings::shared().setValue("kWebSiteAddress", "https://www.example.test");
        ZVUserManager::shared().clear();
        // The language is cached apart from the settings, so clearing the settings alone would
        // leave a language read by an earlier test in force.
        JXLocalizationManager::resetCachedLanguage();
        QApplication* app = qApp;
        AppStyle::apply(*app);
        // The services hold plain pointers, some of them to members of this fixture, so the
        // windows must be gone before those members are. TearDown sees to that.
        services.users = &ZVUserManager::shared();
        services.settings = &AppSettings::shared();
        services.kit = UiKit{&clock, nullptr, &toasts};
        services.versions = &VersionControlManager::shared();
        services.alerts = &alerts;
        services.openLogUpload = [this] { ++logUploads; };
        services.signOut = [] { ZVLoginManager::logout(); };
        services.reportClick = [this](const QString& name) { clicks.append(name); };
        services.saveLanguage = [](int index) { JXLocalizationManager::saveLanguage(index); };
        // The windows are built after all the services above are filled in, since AppWindows gets
        // them through its constructor.
        windows = std::make_unique<AppWindows>(services);
        windows->mainWindow()->show();
        QApplication::setActiveWindow(windows->mainWindow());
    }
    void TearDown() override {
        // The windows go first, so that clearing the user manager afterwards has no widgets left
        // to update.
        windows.reset();
        ZVUserManager::shared().clear();
    }
    MainViewController* main() { return windows->mainWindow()->contentViewController(); }
    void clickTab(int row) {
        // An item view takes its mouse events on the viewport, and visualRect() answers in
        // viewport coordinates, so the click is sent there and not to the view itself.
        QListView* tabs = main()->mainTableView;
        click(tabs->viewport(), tabs->visualRect(tabs->model()->index(row, 0)).center());
    }

    // The order of these members matters: toasts is constructed from clock, and members are
    // destroyed in reverse, so windows would still go before the services, toasts and alerts it
    // points to.
    AlertWindowPresenter alerts;
    AnimationClock clock;
    Toasts toasts{clock};
    AppWindowServices services;
    std::unique_ptr<AppWindows> windows;
    BrowserCatcher browser;
    int logUploads = 0;
    QStringList clicks;
};

TEST(TabItems, ModelIsSound) {
    TabItemModel model({TabItem{"My games", "a", "b"}, TabItem{"Game store", "c", "d"}});
    // In Fatal mode the tester ends the program at the first breach of the item model rules, so a
    // broken model can't pass unnoticed. It also keeps watching the calls made below.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 2);
    // Row 1 is {"Game store", "c", "d"}, so the selected icon is the third value of a TabItem and
    // not the second.
    EXPECT_EQ(model.index(1, 0).data(TabItemModel::SelectedIconRole).toString(), "d");
    // Row 5 lies past the two rows. The index is invalid and reading it gives an empty variant
    // instead of reaching outside the list.
    EXPECT_FALSE(model.index(5, 0).data().isValid());
}

// Both pages can be asked for at any moment, and a switch changes which of them is visible. The
// test goes through clicks first and then through selectMainTab(), because the two routes must end
// in the same state.
TEST_F(MainWindowTest, TabsSwitchPagesAndStayWhileAnAccelerationStarts) {
    EXPECT_EQ(windows->mainWindow()->size(), QSize(1060, 680));
    EXPECT_EQ(main()->selectedItemIndex(), 0);
    EXPECT_EQ(main()->currentVC(), main()->accGamesListVC());
    EXPECT_TRUE(main()->accGamesListVC()->isVisible());
    EXPECT_FALSE(main()->allGameVC()->isVisible());

    clickTab(1);
    EXPECT_EQ(main()->selectedItemIndex(), 1);
    EXPECT_TRUE(main()->allGameVC()->isVisible());
    EXPECT_FALSE(main()->accGamesListVC()->isVisible());
    clickTab(0);
    EXPECT_EQ(main()->currentVC(), main()->accGamesListVC());
    main()->selectMainTab(1);
    // A switch made from code must also move the highlight in the list. With nothing selected,
    // value(0) gives an invalid index with row -1, so the check fails without reading past the
    // end.
    EXPECT_EQ(main()->mainTableView->selectionModel()->selectedRows().value(0).row(), 1);
    main()->selectMainTab(0);
}

// Builds a MainWindow of its own beside the fixture's, to hand it the two hooks this rule depends
// on: whether an acceleration is starting, and what closes an open game page.
TEST_F(MainWindowTest, RefusedTabSwitchShowsTheToastAndKeepsTheTab) {
    int dismissed = 0;
    bool starting = true;
    MainWindowServices mainServices;
    mainServices.toasts = &toasts;
    // The flag is captured by reference and asked again on a later click, so setting it to false
    // further down is enough to let the same window switch.
    mainServices.accelerationStarting = [&] { return starting; };
    mainServices.dismissGamePage = [&] { ++dismissed; };
    MainWindow window(mainServices, {});
    window.show();
    MainViewController* content = window.contentViewController();
    QListView* tabs = content->mainTableView;
    click(tabs->viewport(), tabs->visualRect(tabs->model()->index(1, 0)).center());
    EXPECT_EQ(content->selectedItemIndex(), 0);
    // A list view selects the row under a click by itself, so the highlight is checked apart from
    // the index: after a refusal both must still be at row 0.
    EXPECT_EQ(tabs->selectionModel()->selectedRows().value(0).row(), 0);
    ASSERT_TRUE(toasts.existing());
    EXPECT_TRUE(toasts.existing()->isVisible());
    EXPECT_EQ(toasts.existing()->contentLabel()->text(), "Please wait until the acceleration has started.");
    EXPECT_EQ(dismissed, 0);

    starting = false;
    click(tabs->viewport(), tabs->visualRect(tabs->model()->index(1, 0)).center());
    EXPECT_EQ(content->selectedItemIndex(), 1);
    // The refused click left the count at 0, the switch to row 1 raises it to 1, and going back to
    // row 0 leaves it there.
    EXPECT_EQ(dismissed, 1) << "the game store closes an open game page";
    click(tabs->viewport(), tabs->visualRect(tabs->model()->index(0, 0)).center());
    EXPECT_EQ(dismissed, 1) << "my games leaves it";
    // The window is local to this test while the toasts belong to the fixture, so the toast is put
    // away before the window is destroyed.
    toasts.existing()->dismiss();
}

TEST_F(MainWindowTest, UserAreaAndAccountPopoverFollowTheMember) {
    EXPECT_TRUE(main()->loginBtn->isVisible());
    EXPECT_FALSE(main()->userView->isVisible());
    EXPECT_EQ(main()->loginBtn->title(), "Sign in / Register");

    ASSERT_TRUE(signIn());
    // signIn() returns once the user manager holds the member and the expand record. The window
    // may follow a little later, so its change is awaited separately.
    ASSERT_TRUE(waitFor([&] { return main()->userView->isVisible(); }));
    EXPECT_FALSE(main()->loginBtn->isVisible());
    EXPECT_EQ(main()->nameLabel->text(), "Ally") << "the nickname";
    EXPECT_FALSE(main()->headerView->pixmap().isNull()) << "the placeholder while the avatar loads";

    click(main()->userView);
    ASSERT_TRUE(main()->popoverVisible());
    // This pointer is used again after the popover has been closed and reopened below, so the
    // popover must keep the same content object across a toggle.
    JXUserCenterViewController* popover = main()->popoverContentVC();
    EXPECT_EQ(popover->size(), QSize(290, 370));
    EXPECT_EQ(popover->nickNameLabel->text(), "Ally");
    EXPECT_EQ(popover->logoutButton->title(), "Sign out");
    picture(*main()->platformSegmentPopover(), "shell-account-popover", QColor(0x14, 0x14, 0x14));

    click(popover->uploadLogView);
    EXPECT_EQ(logUploads, 1);
    EXPECT_TRUE(main()->popoverVisible()) << "the log row leaves the popover open";
    main()->showUserInfo();
    EXPECT_FALSE(main()->popoverVisible()) << "the user area toggles it";
    // Opened once more because the sign-out button clicked next sits inside the popover.
    main()->showUserInfo();
    ASSERT_TRUE(main()->popoverVisible());

    click(popover->logoutButton);
    // The popover has to close within the click itself, while the user area is given time to
    // change back, hence a plain check here and a wait on the next line.
    EXPECT_FALSE(main()->popoverVisible());
    ASSERT_TRUE(waitFor([&] { return main()->loginBtn->isVisible(); }));
    EXPECT_FALSE(main()->userView->isVisible());
    EXPECT_TRUE(main()->nameLabel->text().isEmpty());
    EXPECT_TRUE(main()->headerView->pixmap().isNull());
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    // The window can show the signed-out state before the service has logged the request, so the
    // logout call is awaited on its own.
    EXPECT_TRUE(waitFor([] {
        return !ServiceEnvironment::get()
                    .service()
                    .requestsTo("/api/common_bll/v1/member/action/logout")
                    .isEmpty();
    }));
}

// Signs in with the usual nickname first and then refreshes with an empty one, so the label has to
// change from "Ally" to the member's name.
TEST_F(MainWindowTest, MemberWithoutNicknameIsShownByName) {
    ASSERT_TRUE(signIn());
    // The service's expand record without a nickname.
    testService::Override plain;
    plain.reply.body = R"({"ret":0,"icon_url":"","nickname":""})";
    ServiceEnvironment::get().service().setOverride(testService::Host::Api,
                                                    "/api/common_bll/v1/members/expand", plain);
    // The override and the spy are both in place before the refresh starts. Set later, they could
    // miss the request or the signal.
    QSignalSpy refreshed(&ZVUserManager::shared(), &ZVUserManager::userInfoRefreshed);
    ZVUserManager::shared().refreshMemberDetail();
    // Both conditions are needed: the signal shows that a refresh ended, the text shows that the
    // label followed it.
    ASSERT_TRUE(waitFor([&] { return refreshed.count() >= 1 && main()->nameLabel->text() == "alice"; }));
}

TEST_F(MainWindowTest, CustomerServiceOpensTheContactPageAndReportsTheClick) {
    click(main()->chatBtn);
    ASSERT_EQ(browser.opened.size(), 1);
    // The port is not fixed, so the address is checked by its beginning and its path and not as a
    // whole.
    EXPECT_TRUE(browser.opened[0].startsWith("https://127.0.0.1:")) << browser.opened[0].toStdString();
    EXPECT_TRUE(browser.opened[0].contains("/contact"));
    EXPECT_EQ(clicks, QStringList{"homepage_customer_service_click"});

    JXUploadLogSuccessAlertWindow alert(ZVUserManager::shared());
    JXUploadLogSuccessAlertWindow* result = &alert;
    // The alert lives on the stack and the next lines click in it, so showAlert() has to return
    // while the alert is still open.
    result->showAlert();
    picture(*result, "shell-log-upload-result");
    click(result->tellUSButton);
    EXPECT_FALSE(result->isVisible());
    // One link came from the chat button and one from this alert, which also hides itself on the
    // click.
    EXPECT_EQ(browser.opened.size(), 2);
}

// Walks one settings window through its whole life: opened from the main window, language list in
// the automatic and in a fixed language, about page, then closed and opened again.
TEST_F(MainWindowTest, SettingsWindowTabsLanguageListAndAboutPage) {
    click(main()->settingButton);
    JXSettingWindowController* settings = windows->existingSettingWindow();
    ASSERT_TRUE(settings && settings->isVisible());
    EXPECT_EQ(settings->selectedItemIndex(), 0);
    EXPECT_EQ(settings->currentView(), settings->settingView());
    EXPECT_EQ(settings->settingView()->languageContentButton->title(), "Automatic");
    picture(*settings, "shell-settings-setup");

    JXSettingSoftSetView* page = settings->settingView();
    click(page->languageContentButton);
    ASSERT_TRUE(page->languagePopoverVisible());
    JXLanguageChooseListViewController* list = page->popoverContentVC;
    ASSERT_EQ(list->buttonArray.size(), 4);
    // Four rows of 44 plus 12 of margin make 188.
    EXPECT_EQ(list->height(), 188);
    QStringList names;
    for (const auto& row : list->buttonArray) {
        names << row->segmentModel.languageLocationName;
        EXPECT_FALSE(row->isSelected) << "automatic: no row is chosen";
    }
    EXPECT_EQ(names, (QStringList{"German", "English", "French", "Italian"}));
    picture(*list->window(), "shell-settings-language-list", QColor(0x1F, 0x1F, 0x1F));
    page->languageButtonClicked();
    EXPECT_FALSE(page->languagePopoverVisible()) << "the button toggles the list";

    // The current language's row only reports its click.
    AppSettings::shared().setValue("kUserCurrentSetLanguage", "fr");
    // The setting was written directly, past saveLanguage(), so neither the cached language nor
    // the button knows of it. The cache is dropped first and the title read again after that.
    JXLocalizationManager::resetCachedLanguage();
    page->updateLanguageTitle();
    EXPECT_EQ(page->languageContentButton->title(), "French");
    click(page->languageContentButton);
    // The spy is connected before the click, so a restart question opened at once would be counted
    // too.
    QSignalSpy opened(&alerts, &AlertWindowPresenter::alertOpened);
    for (const auto& row : list->buttonArray) {
        EXPECT_EQ(row->isSelected, row->segmentModel.languageID == "fr");
        if (row->segmentModel.languageID == "fr") {
            click(row);
        }
    }
    // That no alert opens can't be waited for as a condition, so a fixed time passes before the
    // count is read.
    QTest::qWait(300);
    EXPECT_EQ(opened.count(), 0);
    // The reported name carries the language as the list shows it, not its id "fr". The list is
    // compared as a whole, so opening the window and the popover must report nothing.
    EXPECT_EQ(clicks, QStringList{"settings_language_French_click"});
    AppSettings::shared().remove("kUserCurrentSetLanguage");
    JXLocalizationManager::resetCachedLanguage();

    // About: version, the update check that finds nothing, the links.
    QListView* tabs = settings->tableView;
    click(tabs->viewport(), tabs->visualRect(tabs->model()->index(1, 0)).center());
    EXPECT_EQ(settings->selectedItemIndex(), 1);
    JXSettingAboutView* about = settings->aboutView();
    EXPECT_EQ(settings->currentView(), about);
    EXPECT_EQ(about->versionLabel->text(), "Version v1.4.2");
    picture(*settings, "shell-settings-about");
    testService::Override same;
    // The service offers the version that is already installed, 1.4.2, so the check has nothing to
    // offer. The override has to be set before the button starts the request.
    same.reply.body = QJsonDocument(QJsonObject{{"ret", 0}, {"id", 78}, {"app_version", "1.4.2"}}).toJson();
    ServiceEnvironment::get().service().setOverride(testService::Host::Api,
                                                    "/api/common_bll/v2/client/client_version", same);
    click(about->updateButton);
    ASSERT_TRUE(waitFor([this] {
        return toasts.existing() && toasts.existing()->isVisible() &&
               toasts.existing()->contentLabel()->text() == "You have the newest version.";
    }));
    picture(*settings, "shell-settings-about-up-to-date");
    toasts.existing()->dismiss();
    click(about->privacyButton);
    click(about->webButton);
    EXPECT_EQ(browser.opened,
              (QStringList{"https://www.example.test/agreement-privacy", "https://www.example.test"}));

    // Closed and opened again: the tab last chosen.
    click(settings->closeButton);
    EXPECT_FALSE(settings->isVisible());
    click(main()->settingButton);
    // Closing hides the window without deleting it. The same object comes back, which is why the
    // about tab is still chosen.
    EXPECT_EQ(windows->existingSettingWindow(), settings);
    EXPECT_EQ(settings->selectedItemIndex(), 1);
    EXPECT_TRUE(settings->isVisible());
}

// The visible list stops growing at six rows while its content keeps the full height. With 7 rows
// the list is 44 * 6 + 12 = 276 high and the content 44 * 7 + 12 = 320, so the last row is reached
// by scrolling.
TEST(LanguageList, HeightsFollowTheRowsUpToSix) {
    JXLanguageChooseListViewController list({}, {});
    // The same list object goes from 4 to 7 to 1 rows, so both growing and shrinking are covered
    // and a row left from the case before would show in the count.
    const int rowsCases[] = {4, 7, 1};
    for (int rows : rowsCases) {
        JXSettingLanguageModel model;
        // A new model may already hold languages, so it is emptied before the counted rows go in.
        model.supportLanguageArray.clear();
        for (int i = 0; i < rows; ++i) {
            model.supportLanguageArray.append(JXLanguageBaseModel{QStringLiteral("x%1").arg(i), "Name"});
        }
        list.reloadLanguages(model);
        EXPECT_EQ(list.height(), 44 * std::min(rows, 6) + 12) << rows;
        EXPECT_EQ(list.backContentView->height(), 44 * rows + 12) << rows;
        EXPECT_EQ(list.buttonArray.size(), rows);
        // Rows start 8 below the top and follow each other every 44, being 40 high with a gap of
        // 4. For 7 rows the last one starts at 8 + 44 * 6 = 272.
        EXPECT_EQ(list.buttonArray.last()->geometry(), QRect(8, 8 + 44 * (rows - 1), 152 - 16, 40));
    }
    JXSettingLanguageModel none;
    none.supportLanguageArray.clear();
    list.reloadLanguages(none);
    // The last case left one row, and the empty model doesn't remove it.
    EXPECT_EQ(list.buttonArray.size(), 1) << "an empty list keeps the rows shown";
}

// Builds both update windows directly from one AppVersionInfo, without a version check, so the
// pictures don't depend on the test service.
TEST(UpdateWindows, Pictures) {
    QApplication* app = qApp;
    AppStyle::apply(*app);
    AppVersionInfo info;
    info.id = 9;
    info.app_version = "2.0.0";
    info.constraint = true;
    info.app_update_date = "2026-12-15";
    info.update_log = "A faster start\nFewer dropped lines on busy Wi-Fi\nNew zones in Asia";
    AppUpdateWindowController mandatory(info, {}, {});
    mandatory.show();
    picture(mandatory, "shell-update-mandatory");
    AppcastItem release{
        "Trimbly 1.5.0", "1.5.0", info.formattedUpdateLog(), "https://download.example.test/a", {}};
    SoftwareUpdateWindow optional(info, release, "1.4.2", {});
    optional.show();
    picture(optional, "shell-update-optional");
    // The log has three lines and formattedUpdateLog() puts a middle dot before each, so three
    // dots mean that no line was lost or marked twice.
    EXPECT_EQ(optional.notesView->toPlainText().count(QChar(0x00B7)), 3);
}

}  // namespace
