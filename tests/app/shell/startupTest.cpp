// The app's start and end against the test service: the start steps in
// order behind the version reply (also when that reply never comes), the
// clock's 2 s deadline for the member refresh, the update windows the check
// opens, the quit question, the language change that ends in a relaunch, one
// instance per user and the paste shortcut.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "Common/alertWindowPresenter.h"
#include "Common/externalLink.h"
#include "Common/jxCommonAlertWindowController.h"
#include "Main/UserCenter/jxSettingWindowController.h"
#include "Main/appDelegate.h"
#include "Main/appWindows.h"
#include "Main/startSequence.h"
#include "services/identity/commonTool.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/store/recordStore.h"
#include "services/update/versionControlManager.h"
#include "tests/app/shell/shellTestSupport.h"
#include "tests/app/support/widgetPicture.h"

using namespace shellTest;
using namespace trimbly;

namespace {

const QString kVersionPath = QStringLiteral("/api/common_bll/v2/client/client_version");

// A presenter that answers as a user does, a little later, with a fixed button.
class AnsweringPresenter : public AlertPresenter {
  public:
    // The index of the button to press. In the quit question 0 is Quit and 1 is Cancel, so a
    // presenter left as it is cancels.
    int answer = 1;
    QList<AlertRequest> asked;
    void open(const AlertRequest& request, Finished finished) override {
        asked.append(request);
        // The answer is copied when the question opens, so changing it later affects the next
        // question and not this one. It arrives through the event loop after 150 ms, so a test has
        // to let events run to receive it.
        QTimer::singleShot(150, [finished = std::move(finished), pressed = answer] { finished(pressed); });
    }
};

// Runs the app delegate with the real service steps, but with leaving and relaunching replaced by
// counters and a list. The delegate works on objects shared by the whole process, so they are put
// back both before and after a test.
class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        NetworkManager::shared().setRequestTimeoutMs(20000);
        ZVUserManager::shared().clear();
        // This flag is shared and the language test ends with it set, so a leftover value could
        // reach the next test's delegate.
        CommonTool::shared().needRelaunch = false;
    }
    void TearDown() override {
        NetworkManager::shared().setRequestTimeoutMs(20000);
        ZVUserManager::shared().clear();
        // Launching opens the record store on a file in m_dir. It is closed here, before the
        // fixture's members and with them the temporary folder are destroyed.
        RecordStore::shared().tearDown();
        CommonTool::shared().needRelaunch = false;
        JXLocalizationManager::resetCachedLanguage();
    }
    testService::Service& service() { return ServiceEnvironment::get().service(); }

    // The delegate over the real service steps; ending the loop and starting
    // a program again are recorded instead.
    std::unique_ptr<AppDelegate> makeDelegate(AlertPresenter* alerts, StartSteps steps = {}) {
        StartSteps real = serviceStartSteps(m_services, m_dir.filePath("Trimbly.sqlite"));
        // The two steps are taken over as a pair: a test that supplies accelerating must supply
        // stopAcceleration too, or the real one is replaced by an empty function.
        if (steps.accelerating) {
            real.accelerating = steps.accelerating;
            real.stopAcceleration = steps.stopAcceleration;
        }
        // The node probe would send its echoes to the test world's node
        // addresses, which are not on loopback: its start is only counted.
        real.startNodeProbe = [this] { ++probeStarts; };
        // These steps capture the fixture, so a delegate must not outlive it. The tests keep
        // theirs in local variables.
        real.exitEventLoop = [this] { ++exits; };
        real.startDetached = [this](const QString& program, const QStringList& arguments) {
            // Program and arguments are joined with spaces into one entry, the form in which the
            // language test compares them. Returning true reports a successful start to the
            // delegate.
            relaunched.append(program + " " + arguments.join(' '));
            return true;
        };
        return std::make_unique<AppDelegate>(std::move(real), alerts, &CommonTool::shared());
    }
    // The windows the version check opens, over the delegate.
    static AppWindowServices updateServices(AppDelegate& delegate) {
        // Just the version manager and the delegate are filled in, which is enough for the update
        // windows. The delegate is held by pointer, so it has to be declared before the AppWindows
        // that uses it.
        AppWindowServices services;
        services.versions = &VersionControlManager::shared();
        services.delegate = &delegate;
        return services;
    }
    int indexOf(const QString& path) const {
        const QList<QJsonObject>& log = ServiceEnvironment::get().service().requests();
        // The first match counts, so a repeated request doesn't change its place in the order. A
        // path that was not requested gives -1.
        for (int i = 0; i < log.size(); ++i) {
            if (log[i].value("path").toString() == path) {
                return i;
            }
        }
        return -1;
    }
    void offer(const QJsonObject& changes) {
        // Starts from the release in the service's own feed and replaces just the given keys. A
        // test that offers version 2.0.0 therefore still gets the feed's download link, which
        // names 1.5.0.
        QJsonObject latest = service().world().value("versionFeed").toObject().value("latest").toObject();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            latest.insert(it.key(), it.value());
        }
        testService::Override o;
        o.reply.body = QJsonDocument(latest).toJson();
        service().setOverride(testService::Host::Api, kVersionPath, o);
    }

    QTemporaryDir m_dir;
    std::shared_ptr<AppServices> m_services = std::make_shared<AppServices>();
    int exits = 0;
    int probeStarts = 0;
    QStringList relaunched;
};

// Checks the order twice: in the delegate's own step log and in the order the requests reached the
// service. The version reply is made to time out, which must delay the launch set-up and not
// cancel it.
TEST_F(Startup, StepsRunInOrderBehindTheVersionReply) {
    ASSERT_TRUE(signIn());
    // Signing in has already asked for the member detail. Without clearing the log, indexOf()
    // would find that earlier request and the order at the end would be wrong.
    service().clearLog();
    // The version reply comes late: nothing of the launch set-up goes before it.
    testService::Override late;
    late.kind = testService::Override::Stall;
    // One use: the first version request hangs, and a later one would be answered normally.
    late.uses = 1;
    // The stalled request ends by this time-out, shortened from 20 s so the test stays quick.
    // TearDown puts the long one back.
    NetworkManager::shared().setRequestTimeoutMs(1500);
    service().setOverride(testService::Host::Api, kVersionPath, late);
    AnsweringPresenter alerts;
    auto delegate = makeDelegate(&alerts);
    QSignalSpy done(delegate.get(), &AppDelegate::launchSetupDone);
    QElapsedTimer timer;
    timer.start();
    delegate->applicationWillFinishLaunching();
    // Checked without a wait: the store has to be open and the probe started by the time this
    // first call returns.
    EXPECT_TRUE(RecordStore::shared().isOpen());
    EXPECT_EQ(probeStarts, 1);
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(done.count(), 0) << "the launch set-up waits for the version reply";
    ASSERT_TRUE(waitFor([&] { return done.count() == 1; }, 30000));
    // The bound is set below the 1500 ms time-out to leave room for timer differences, yet far
    // above what an answered local request would take.
    EXPECT_GE(timer.elapsed(), 1000) << "the version request's time-out passed first";
    EXPECT_EQ(delegate->stepLog(), (QStringList{"recordStore", "nodeProbe", "darkAppearance", "versionCheck",
                                                "launchSetup", "pasteShortcut"}));
    EXPECT_NE(delegate->shortcutHandler(), nullptr);
    // The set-up can be reported done before the member request is logged. It is the last of the
    // four, so the positions are read once it is there.
    ASSERT_TRUE(waitFor([&] { return indexOf("/api/common_bll/v1/member/detail") >= 0; }));
    const int version = indexOf(kVersionPath);
    const int config = indexOf("/api/common_bll/v1/client/config");
    const int clock = indexOf("/api/common_bll/v1/external/ntp_time");
    const int member = indexOf("/api/common_bll/v1/member/detail");
    EXPECT_LT(version, config);
    EXPECT_LT(config, clock);
    EXPECT_LT(clock, member);
    // The margin of 5 s takes up rounding and the time the request itself needs.
    EXPECT_NEAR(CommonTool::shared().timeDiff, 120, 5) << "the service clock is 120 s ahead";
    EXPECT_TRUE(ZVUserManager::shared().isSignedIn());
}

TEST_F(Startup, MandatoryUpdateWindowOnlyDownloadsOrQuits) {
    // The offer has to be in place before the delegate launches, because the launch itself sends
    // the version request.
    offer({{"constraint", true}, {"app_version", "2.0.0"}, {"update_log", "Security fixes\nNew zones"}});
    BrowserCatcher browser;
    AnsweringPresenter alerts;
    auto delegate = makeDelegate(&alerts);
    // Declared after the delegate it points to, so it is destroyed first. It also has to exist
    // before the launch, as it opens the window when the check finds an update.
    AppWindows windows(updateServices(*delegate));
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return windows.updateWindow() && windows.updateWindow()->isVisible(); }));
    // The fifth entry of the step log. If the log were shorter, mid() would give a shorter list
    // and the comparison would fail without an out-of-range access.
    EXPECT_EQ(delegate->stepLog().mid(4, 1), QStringList{"launchSetup"}) << "the set-up started before";
    AppUpdateWindowController* window = windows.updateWindow();
    EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(window->versionLabel->text(), "Version 2.0.0");
    // Each line of the log is shown with a middle dot in front, and the line break between them is
    // kept.
    EXPECT_EQ(window->updateInfoView->toPlainText(), QString::fromUtf8("· Security fixes\n· New zones"));

    click(window->updateBtn);
    EXPECT_EQ(browser.opened, QStringList{"https://download.example.test/Trimbly-1.5.0.pkg"});
    EXPECT_TRUE(window->isVisible()) << "the window stays while the download runs";
    // Escape is ignored altogether, without hiding the window or quitting, while the close further
    // down asks to quit. The exit count in between tells the two apart.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(exits, 0);
    window->close();  // the window manager's close
    EXPECT_TRUE(window->isVisible()) << "closing it otherwise is quitting";
    // The window stays visible while the quit is under way, and the exit may come later through
    // the event loop, so it is awaited.
    EXPECT_TRUE(waitFor([&] { return exits == 1; }));
}

TEST_F(Startup, DownloadAddressesOpenOnlyOverHttps) {
    // Each case pairs a link with the kAllowHttpLinks setting. The setting admits plain http and
    // nothing more: file and javascript links stay refused with it on, and so does an https
    // address without a host.
    struct Case {
        const char* link;
        bool allowHttp;
        bool opened;
    } cases[] = {
        {"https://download.example.test/a.pkg", false, true},
        {"http://download.example.test/a.pkg", false, false},
        {"http://download.example.test/a.pkg", true, true},
        {"file:///etc/passwd", true, false},
        {"javascript:alert(1)", true, false},
        {"https:///nohost", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        AppSettings::shared().setValue("kAllowHttpLinks", c.allowHttp);
        // Made anew for each case, so its list holds just the links of that case. Its destructor
        // gives the URL schemes back before the next one takes them.
        BrowserCatcher browser;
        AppVersionInfo info;
        info.constraint = true;
        info.app_version = "2.0.0";
        info.install_file_link = c.link;
        int quits = 0;
        AppUpdateWindowController window(
            info, [](const QString& address) { return openExternalAddress(address); }, [&] { ++quits; });
        window.runModal();
        click(window.updateBtn);
        EXPECT_EQ(browser.opened.size(), c.opened ? 1 : 0);
        // Neither an opened nor a refused link may end the app: of the two buttons, the close
        // button alone calls quit.
        EXPECT_EQ(quits, 0);
        click(window.closeBtn);
        EXPECT_EQ(quits, 1) << "the close button quits";
        // The quit here just counts and ends nothing, so the modal window is hidden by hand before
        // the next case opens its own.
        window.hide();
    }
    AppSettings::shared().remove("kAllowHttpLinks");
}

// Uses the service's feed unchanged: it offers 1.5.0 over the installed 1.4.2 without making it
// mandatory, so the window the user may decline has to appear.
TEST_F(Startup, OptionalUpdateShowsTheFeedsReleaseAndDownloadsInTheBrowser) {
    BrowserCatcher browser;
    AnsweringPresenter alerts;
    auto delegate = makeDelegate(&alerts);
    AppWindows windows(updateServices(*delegate));
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor(
        [&] { return windows.softwareUpdateWindow() && windows.softwareUpdateWindow()->isVisible(); }));
    SoftwareUpdateWindow* window = windows.softwareUpdateWindow();
    EXPECT_EQ(window->titleLabel->text(), "Trimbly 1.5.0 is available");
    EXPECT_EQ(window->installedLabel->text(), "You have version 1.4.2.");
    // The two update windows exclude each other: an optional release must not create the mandatory
    // one.
    EXPECT_FALSE(windows.updateWindow());
    click(window->downloadBtn);
    EXPECT_EQ(browser.opened, QStringList{"https://download.example.test/Trimbly-1.5.0.pkg"});
    // Unlike the mandatory window, this one closes once the download is handed to the browser, and
    // the app goes on running.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(exits, 0);
}

TEST_F(Startup, QuitWhileAcceleratingAsksFirst) {
    struct Case {
        // Each row gives the situation and the expected counts of questions, stops and exits. For
        // "confirmed stops and quits", answer 0 leads to one question, one stop and one exit.
        const char* name;
        bool accelerating;
        int answer;  // 0 quit, 1 cancel
        int asked;
        int stops;
        int exitsAfter;
    } cases[] = {
        {"idle quits at once", false, 1, 0, 0, 1},
        {"cancelled keeps running", true, 1, 1, 0, 0},
        {"confirmed stops and quits", true, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the exit count from the case before is cleared here.
        exits = 0;
        AnsweringPresenter alerts;
        alerts.answer = c.answer;
        int stops = 0;
        StartSteps steps;
        steps.accelerating = [&c] { return c.accelerating; };
        steps.stopAcceleration = [&] { ++stops; };
        auto delegate = makeDelegate(&alerts, steps);
        delegate->requestTerminate();
        delegate->requestTerminate();  // a second request while asking is the same question
        // The presenter answers after 150 ms. The longer wait leaves time for a wrongly asked
        // second question to be answered as well and show in the counts, and in the idle case two
        // requests must still give one exit.
        QTest::qWait(400);
        EXPECT_EQ(alerts.asked.size(), c.asked);
        EXPECT_EQ(stops, c.stops);
        EXPECT_EQ(exits, c.exitsAfter);
        // Idle, nothing is asked and the list is empty, so its first entry may be read only in the
        // other cases.
        if (c.asked) {
            EXPECT_TRUE(alerts.asked[0].message.contains("Quitting stops the acceleration"));
            EXPECT_EQ(alerts.asked[0].buttons, (QStringList{"Quit", "Cancel"}));
        }
    }
}

// The question a quit asks while a game is accelerated, as the app shows it:
// its title and text together, quit and cancel; cancelled, the app goes on.
TEST_F(Startup, PictureOfTheQuitQuestionWhileAccelerating) {
    AlertWindowPresenter alerts;
    StartSteps steps;
    steps.accelerating = [] { return true; };
    int stops = 0;
    steps.stopAcceleration = [&] { ++stops; };
    auto delegate = makeDelegate(&alerts, steps);
    bool pictured = false;
    // Connected before the quit is requested, as the alert may open within that call. The texts
    // are checked as it opens, the picture follows from a timer.
    QObject::connect(&alerts, &AlertWindowPresenter::alertOpened, [&](JXCommonAlertWindowController* alert) {
        EXPECT_TRUE(alert->contentLabel->text().startsWith("Quit Trimbly?"));
        EXPECT_TRUE(alert->contentLabel->text().contains("Quitting stops the acceleration"));
        // The delay gives the alert time to be painted. With the alert as the timer's context the
        // call is dropped if the alert is deleted first, so the pointer can't be used after that.
        QTimer::singleShot(200, alert, [alert, &pictured] {
            pictured = !trimblytest::writePictureOn(*alert->window(), QColor(0x14, 0x14, 0x14),
                                                    "shell-alert-quitWhileAccelerating")
                            .isEmpty();
            click(alert->cancelButton.data());
        });
    });
    delegate->requestTerminate();
    ASSERT_TRUE(waitFor([&] { return pictured; }));
    // Gives a quit wrongly started by the cancel time to show in the two counts.
    QTest::qWait(200);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(exits, 0);
}

// Follows the choice of a language from the list through the question, the stored setting and the
// closed store to the relaunch, and then plays the next run by building the windows again in the
// same process.
TEST_F(Startup, LanguageChangeAsksThenRelaunchesInTheNewLanguage) {
    AlertWindowPresenter alerts;
    auto delegate = makeDelegate(&alerts);
    delegate->applicationWillFinishLaunching();
    // Set so that the relaunch can be seen to carry the arguments on, and not just the program's
    // path.
    delegate->setRelaunchArguments({"--from-test"});
    AppWindowServices services;
    services.delegate = delegate.get();
    services.alerts = &alerts;
    services.saveLanguage = [](int index) { JXLocalizationManager::saveLanguage(index); };
    int answer = 0;
    QObject::connect(&alerts, &AlertWindowPresenter::alertOpened, [&](JXCommonAlertWindowController* alert) {
        EXPECT_EQ(alert->contentLabel->text(), "Trimbly restarts to change its language.");
        QTimer::singleShot(200, alert, [alert, &answer] {
            // The answer is read when the timer fires, not when it is set up, so one connection
            // serves both rounds. The highlighted button confirms.
            click(answer == 0 ? alert->highlightButton.data() : alert->cancelButton.data());
        });
    });
    // Held by pointer so the first windows can be destroyed halfway through, before those of the
    // next run are built.
    auto mainWindow = std::make_unique<AppWindows>(services);
    mainWindow->mainWindow()->show();
    click(mainWindow->mainWindow()->contentViewController()->settingButton);
    JXSettingWindowController* settings = mainWindow->existingSettingWindow();
    ASSERT_TRUE(settings && settings->isVisible());
    JXSettingSoftSetView* page = settings->settingView();
    EXPECT_EQ(page->languageContentButton->title(), "Automatic");

    // Cancel first: nothing changes.
    for (int attempt : {1, 0}) {
        // Round 1 cancels and round 0 confirms. In this order the checks after the cancel still
        // see an untouched setting.
        answer = attempt;
        click(page->languageContentButton);
        ASSERT_TRUE(page->languagePopoverVisible());
        JXLanguageChooseButton* french = nullptr;
        for (const auto& row : page->popoverContentVC->buttonArray) {
            // The row is found by its language id, so the test doesn't depend on the order of the
            // list or on how the names are written.
            if (row->segmentModel.languageID == "fr") {
                french = row;
            }
        }
        ASSERT_TRUE(french);
        click(french);
        if (attempt == 1) {
            // Longer than the 200 ms after which the question is answered, so a relaunch started
            // in spite of the cancel would have shown by then.
            QTest::qWait(800);
            // A missing key and an empty value both count as automatic.
            EXPECT_FALSE(AppSettings::shared().contains("kUserCurrentSetLanguage") &&
                         !AppSettings::shared().string("kUserCurrentSetLanguage").isEmpty());
            EXPECT_FALSE(delegate->needRelaunch());
            EXPECT_EQ(exits, 0);
        }
    }
    ASSERT_TRUE(waitFor([&] { return exits == 1; }));
    EXPECT_EQ(AppSettings::shared().string("kUserCurrentSetLanguage"), "fr");
    EXPECT_TRUE(delegate->needRelaunch());
    EXPECT_EQ(relaunched, QStringList{QCoreApplication::applicationFilePath() + " --from-test"});
    const QStringList log = delegate->stepLog();
    // The new program opens the same store, so this one has to let go of the file before it is
    // started.
    EXPECT_LT(log.indexOf("tearDownRecordStore"), log.indexOf("relaunch")) << "the store is closed first";
    EXPECT_FALSE(RecordStore::shared().isOpen());
    // "fr" is already stored at this point, but the running app works from its cached language and
    // keeps its English titles until it ends.
    EXPECT_EQ(mainItemTitle(MainItemType::myAccGame), "My games") << "this run keeps its language";

    // The next run reads the stored language.
    mainWindow.reset();
    // The old windows are gone and the cache is dropped before new ones are built, so these read
    // "fr" from the settings as a fresh start would.
    JXLocalizationManager::resetCachedLanguage();
    AppWindows next(services);
    next.mainWindow()->show();
    QListView* tabs = next.mainWindow()->contentViewController()->mainTableView;
    EXPECT_EQ(tabs->model()->index(0, 0).data().toString(), "Mes jeux");
    EXPECT_EQ(tabs->model()->index(1, 0).data().toString(), "Boutique de jeux");
    EXPECT_EQ(next.mainWindow()->contentViewController()->loginBtn->title(), "Connexion / Inscription");
    AppSettings::shared().remove("kUserCurrentSetLanguage");
}

TEST(SingleInstance, SecondLaunchBringsTheFirstForward) {
    // The process id keeps test runs going on at the same time from claiming each other's name.
    const QString name = QStringLiteral("trimbly-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    ASSERT_TRUE(first.claim());
    QSignalSpy reopen(&first, &SingleInstance::reopenRequested);
    QWidget window;
    AppDelegate delegate({}, nullptr);
    delegate.setMainWindow(&window);
    // The same path as in the app: a second launch makes the first instance emit the signal, and
    // the delegate then shows its main window, which is still hidden here.
    QObject::connect(&first, &SingleInstance::reopenRequested, &delegate,
                     &AppDelegate::applicationShouldHandleReopen);
    {
        // The second instance is gone before the wait below starts, so its message must already be
        // sent when claim() returns.
        SingleInstance second(name);
        EXPECT_FALSE(second.claim());
    }
    // The first instance receives the message through its event loop, which runs during this wait.
    ASSERT_TRUE(waitFor([&] { return reopen.count() == 1; }, 5000));
    EXPECT_TRUE(window.isVisible()) << "the hidden window came back";
    // Given up (before a relaunch), the name is free for the next instance.
    first.release();
    SingleInstance next(name);
    // The second launch was refused the same name while the first held it. After release() it can
    // be claimed, which a relaunched program depends on.
    EXPECT_TRUE(next.claim());
}

// A first instance whose main loop is busy (its socket's queue full, nothing
// accepted) is still the first: a second launch says so at once and leaves
// its socket alone; a socket file left by a crashed first is taken over.
TEST(SingleInstance, ABusyFirstKeepsItsNameAndACrashedOneGivesItUp) {
    const QString name = QStringLiteral("trimbly-busy-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    ASSERT_TRUE(first.claim());
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(first.serverPath()).path()).constData(), &folder), 0);
    // The socket's folder must give access to its owner alone, so other users can't reach the
    // instance through it.
    EXPECT_EQ(folder.st_mode & 0777, 0700u) << "the user's runtime folder";

    // Fill the queue of the first's socket without its loop ever running.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(first.serverPath());
    // The struct was zeroed, so the copied path ends in a null byte as long as it is shorter than
    // sun_path.
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    std::vector<int> queued;
    // Connections are opened until the kernel's queue for the socket is full. No event loop runs
    // in between, so none is accepted. The limit of 4096 just keeps the loop from running on
    // without end.
    for (int i = 0; i < 4096; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // A non-blocking connect to a Unix socket with a full queue fails with EAGAIN. Another
            // error would mean that the queue was not what stopped the loop.
            EXPECT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    // Reaching the limit would mean that the queue was still open and the first instance not busy,
    // so the check below would prove nothing.
    ASSERT_LT(queued.size(), 4096u) << "the queue filled";
    {
        SingleInstance second(name);
        // The second can't get a connection, and must still not take this for a dead first
        // instance and claim the name. The queued sockets stay open until after this check.
        EXPECT_FALSE(second.claim()) << "the busy first is still running";
    }
    EXPECT_TRUE(QFileInfo(first.serverPath()).exists()) << "its socket was left alone";
    for (const int fd : queued) {
        ::close(fd);
    }
    first.release();

    // A crash leaves the socket file and no lock: the next launch is first.
    QLocalServer::removeServer(first.serverPath());
    const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding creates the socket file and closing the descriptor doesn't remove it, so a file
    // remains that nobody listens on, as after a crash.
    ASSERT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(left);
    ASSERT_TRUE(QFileInfo(first.serverPath()).exists());
    SingleInstance next(name);
    EXPECT_TRUE(next.claim());
    QSignalSpy reopen(&next, &SingleInstance::reopenRequested);
    {
        SingleInstance again(name);
        EXPECT_FALSE(again.claim());
    }
    // A successful claim alone would not show that the stale file was replaced by a working
    // socket. The message from a further launch arriving does.
    EXPECT_TRUE(waitFor([&] { return reopen.count() == 1; }, 5000)) << "the new socket answers";
}

// The handler is just constructed and not connected to the window or the field, so it has to see
// the keys by itself. The window is made active because the field gets the focus only then.
TEST(PasteShortcut, CtrlVPastesOnceAndOtherKeysPassOn) {
    GlobalShortcutHandler shortcuts;
    QWidget window;
    auto* field = new QLineEdit(&window);
    window.show();
    field->setFocus();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }, 3000));
    QGuiApplication::clipboard()->setText("pasted");
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    // A line edit pastes on Ctrl+V by itself, so a handler that pasted without consuming the key
    // would leave "pastedpasted".
    EXPECT_EQ(field->text(), "pasted") << "pasted once, not twice";
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    // With Shift held as well, the keys are not the paste shortcut and must leave the text as it
    // was.
    EXPECT_EQ(field->text(), "pasted");
    QTest::keyClick(field, Qt::Key_V);
    EXPECT_EQ(field->text(), "pastedv") << "a plain v is typed";
}

}  // namespace
