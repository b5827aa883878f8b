// The service's pages in the real browser engine: sign-in and registration
// through the page's own script, messages of other origins, the error view,
// new windows, and that the app itself never loads the engine.
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>

#include "Main/WebPage/zvLoginWindowController.h"
#include "services/identity/commonTool.h"
#include "services/localisation/dqBundle.h"
#include "services/secrets/secretStore.h"
#include "tests/app/support/secretTestSupport.h"
#include "tests/app/web/webTestSupport.h"

using netTest::ServiceEnvironment;
using webTest::BrowserEnvironment;
using webTest::pageServices;
using webTest::waitFor;

namespace {

// Starts each test signed out, with default settings, no page action and an empty log. Tests then
// choose what the page's script does with setPageAction() and watch the result through signals,
// the log and the requests the service recorded.
class WebPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        // A fatal failure in SetUp() skips the test body, so without the private certificate
        // database no test waits in vain for a page.
        ASSERT_TRUE(BrowserEnvironment::get().ready());
        ZVUserManager::shared().clear();
        service().setPageAction({});
        webTest::LogCapture::lines().clear();
        m_log.emplace();
    }
    void TearDown() override {
        m_log.reset();
        ZVUserManager::shared().clear();
    }
    testService::Service& service() { return ServiceEnvironment::get().service(); }

    // The click event the page's own script reported after checking what the
    // app handed it.
    std::optional<QJsonObject> pageCheck() {
        // The "json" field may be a single object or an array of them; a single one is wrapped so
        // that both take the same loop. Answers none until the report has arrived, which lets
        // callers poll it with waitFor().
        for (const QJsonObject& record : service().requestsTo("/api/data_report/client/click_event")) {
            const QJsonValue json = record.value("json");
            const QJsonArray items = json.isArray() ? json.toArray() : QJsonArray{json};
            for (const QJsonValue& item : items) {
                if (item.toObject().value("click_name") == QLatin1String("page_check")) {
                    return item.toObject();
                }
            }
        }
        return std::nullopt;
    }
    static bool logged(const QString& part) { return webTest::LogCapture::contains(part); }

    std::optional<webTest::LogCapture> m_log;
};

// Runs the whole path twice, once by login and once by registration: the page hands over a
// credential, the app fetches the member with it, stores it, shows a toast and closes the window.
TEST_F(WebPageTest, SignInAndRegisterThroughThePageSignTheMemberIn) {
    struct Case {
        const char* action;
        const char* successKey;
    };
    for (const Case& c :
         {Case{"login", "trq_login_tip_success"}, Case{"register", "trq_regist_tip_success"}}) {
        SCOPED_TRACE(c.action);
        // Signs out the member left by the previous round. It comes before the state spy is made,
        // so that its own change is not counted as the sign-in.
        ZVUserManager::shared().clear();
        // Lets the later check find exactly one member request, and keeps pageCheck() from finding
        // the previous round's report.
        service().clearLog();
        // Set before the window opens, so that it is in place when the page loads.
        service().setPageAction(QString::fromLatin1(c.action));
        ZVLoginWindowController login(pageServices());
        QSignalSpy state(&ZVUserManager::shared(), &ZVUserManager::loginStateChanged);
        QSignalSpy closed(&login, &ZVLoginWindowController::loginWindowClosed);
        login.showLoginWindow();
        ASSERT_TRUE(login.loginModalSession());
        // The page controller is fetched only after showLoginWindow(), and the spy is attached
        // before the event loop runs again.
        BaseWebViewController* page = login.loginControlVC();
        QSignalSpy toasts(page, &BaseWebViewController::toastShown);
        login.showLoginWindow();  // ignored while open
        EXPECT_EQ(login.loginControlVC(), page);

        // Both signals are awaited because the window closes as a separate step from the sign-in.
        // The long limit leaves room for the browser engine to start and load the page.
        ASSERT_TRUE(waitFor([&] { return state.count() == 1 && closed.count() == 1; }, 90000));
        EXPECT_FALSE(login.loginModalSession());
        ASSERT_TRUE(ZVUserManager::shared().isSignedIn());
        EXPECT_EQ(ZVUserManager::shared().userInfo()->member_name, "alice");
        // The expected credential is read from the service's own data, then followed to the user
        // info, the keyring and the request header.
        const QString credential =
            service().world().value("member").toObject().value("login_credential").toString();
        EXPECT_EQ(ZVUserManager::shared().userInfo()->login_credential, credential);
        // The credential went to the keyring, not the settings.
        EXPECT_EQ(secretTest::readSecret(ZVUserManager::credentialSecretKey()).value_or(QString()),
                  credential);
        EXPECT_FALSE(AppSettings::shared().string("kLoginUserInfo").contains(credential));
        const QList<QJsonObject> detail = service().requestsTo("/api/common_bll/v1/member/detail");
        // One request only: the credential must not be sent for a second lookup.
        ASSERT_EQ(detail.size(), 1);
        EXPECT_EQ(detail.first().value("headers").toObject().value("login-credential").toString(),
                  credential);
        ASSERT_FALSE(toasts.isEmpty());
        // The last toast is compared, so others may come before it.
        EXPECT_EQ(toasts.last().value(0).toString(), DQBundle::text(QString::fromLatin1(c.successKey)));

        // What the page's script was handed while signed out.
        ASSERT_TRUE(waitFor([&] { return pageCheck().has_value(); }));
        const QJsonObject check = *pageCheck();
        EXPECT_EQ(check.value("agentType").toString(), "string");
        EXPECT_EQ(check.value("agent").toString(), CommonTool::userAgentString());
        EXPECT_TRUE(check.value("agentMatches").toBool());
        EXPECT_EQ(check.value("token").toString(), "");
        EXPECT_EQ(check.value("uid").toString(), "");
        EXPECT_EQ(check.value("userName").toString(), "");
        EXPECT_EQ(check.value("version").toString(), CommonTool::appVersion());
        EXPECT_EQ(check.value("clientType").toInt(), 60);
        EXPECT_EQ(check.value("networkingWay").toString(), "Wi-Fi");
        // The whole object is compared, so an extra or missing key fails too.
        EXPECT_EQ(check.value("appType").toObject(), (QJsonObject{{"code", "1"}, {"name", "ios"}}));
        EXPECT_FALSE(check.value("sn").toString().isEmpty());
        // The page is given one and the same device value under both names.
        EXPECT_EQ(check.value("sn"), check.value("mac"));
        EXPECT_TRUE(check.value("navigatorAgent").toString().endsWith(" Safari/537.36"));
    }
}

// Covers two ways another origin can get involved: a frame of that origin sending loginComplete,
// and the page trying to navigate away. Both must leave a log line, no signed-in member and the
// window still open.
TEST_F(WebPageTest, PagesOfOtherOriginsAreRefusedAndLogged) {
    struct Case {
        const char* action;
        const char* logPart;
    };
    for (const Case& c : {Case{"foreignFrame", "refused the script message loginComplete"},
                          Case{"navigateAway", "the page was kept from"}}) {
        SCOPED_TRACE(c.action);
        service().clearLog();
        // The captured lines are static, so they are emptied for each round as well.
        webTest::LogCapture::lines().clear();
        service().setPageAction(QString::fromLatin1(c.action));
        ZVLoginWindowController login(pageServices());
        login.showLoginWindow();
        BaseWebViewController* page = login.loginControlVC();
        QSignalSpy refused(page, &BaseWebViewController::messageRefused);
        ASSERT_TRUE(waitFor([&] { return logged(QString::fromLatin1(c.logPart)); }, 90000));
        // Only the frame sends a message, so only this case has a refusal to inspect. The signal's
        // second argument is the sender's origin, here the service's report address.
        if (QByteArray(c.action) == "foreignFrame") {
            ASSERT_FALSE(refused.isEmpty());
            EXPECT_EQ(refused.first().value(1).toString(), service().reportBase());
        }
        // Nothing signed in, nothing asked of the service for a member.
        QTest::qWait(500);
        // Checked after a pause, since a sign-in started by mistake would need a moment to show.
        EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
        EXPECT_TRUE(service().requestsTo("/api/common_bll/v1/member/detail").isEmpty());
        EXPECT_TRUE(login.loginModalSession());
        page->closeWebView();
        // Closing is not immediate; the wait lets the session end before the controller is
        // destroyed and the next round opens a window.
        ASSERT_TRUE(waitFor([&] { return !login.loginModalSession(); }));
    }
}

// The sign-in window behind the main window: a second press on "Sign in /
// Register" brings the same window forward, in the same page program.
TEST_F(WebPageTest, ASecondSignInPressBringsTheOpenWindowForward) {
    ZVLoginWindowController login(pageServices());
    QSignalSpy opened(&login, &ZVLoginWindowController::loginWindowOpened);
    login.showLoginWindow();
    BaseWebViewController* page = login.loginControlVC();
    ASSERT_NE(page, nullptr);
    QSignalSpy loaded(page, &BaseWebViewController::pageLoaded);
    QSignalSpy raised(page, &BaseWebViewController::windowRaised);
    ASSERT_TRUE(waitFor([&] { return !loaded.isEmpty(); }, 90000));
    // Read once the page has loaded, when its program is certain to be running, to compare after
    // the second press.
    const qint64 process = page->pageProcessId();
    // Opening and loading the window must not count as raising it, or the count of 1 below would
    // prove nothing.
    EXPECT_TRUE(raised.isEmpty());

    login.showLoginWindow();
    ASSERT_TRUE(waitFor([&] { return raised.count() == 1; }));
    EXPECT_TRUE(raised.first().value(0).toBool()) << "shown and not minimised";
    EXPECT_EQ(login.loginControlVC(), page);
    EXPECT_EQ(page->pageProcessId(), process) << "no second page program";
    // The second press is no new opening: loginWindowOpened stays at its single signal.
    EXPECT_EQ(opened.count(), 1);
    page->closeWebView();
    ASSERT_TRUE(waitFor([&] { return !login.loginModalSession(); }));
}

// The page asks for one window over http and one over https. The first must only be logged, the
// second must reach openExternal.
TEST_F(WebPageTest, NewWindowsOpenInTheSystemBrowserOnlyOverHttps) {
    service().setPageAction("newWindow");
    QList<QUrl> opened;
    WebPageServices services = pageServices();
    // Records the address in place of starting a browser. The list is declared before the page and
    // so outlives it, which the captured reference needs.
    services.openExternal = [&](const QUrl& url) { opened.append(url); };
    BaseWebViewController page(services);
    // The page is driven without the sign-in controller, so the address has to be set by hand
    // before viewDidLoad() loads it.
    page.urlString = ZVLoginWindowController::signInAddress(AppSettings::shared());
    page.viewDidLoad();
    // Log lines and recorded addresses both stay, so the two waits hold whichever window the page
    // asks for first.
    ASSERT_TRUE(waitFor([&] { return logged("a new window for http is not opened"); }, 90000));
    ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }));
    // With the http refusal already logged, a single entry shows that the refused address was not
    // passed on as well.
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().scheme(), "https");
    EXPECT_TRUE(opened.first().toString().startsWith(service().reportBase()));
}

TEST_F(WebPageTest, AFailedLoadShowsTheErrorViewAndACancelledOneDoesNot) {
    // The page finds its connection closed (every time: the engine tries a
    // closed connection twice) until the retry.
    service().setOverride(testService::Host::Api, "/signin", {testService::Override::Close, {}, -1});
    BaseWebViewController page(pageServices());
    QSignalSpy failed(&page, &BaseWebViewController::loadFailed);
    QSignalSpy loaded(&page, &BaseWebViewController::pageLoaded);
    QSignalSpy overlays(&page, &BaseWebViewController::overlayChanged);
    page.urlString = ZVLoginWindowController::signInAddress(AppSettings::shared());
    page.viewDidLoad();
    ASSERT_TRUE(waitFor([&] { return page.errorViewShown(); }, 90000));
    ASSERT_FALSE(failed.isEmpty());
    // -999 is the code of a cancelled load; a closed connection must report another, because only
    // real failures show the error view.
    EXPECT_NE(failed.first().value(0).toInt(), -999);
    // The override has to go before the retry, or the reload would meet a closed connection again.
    service().clearOverrides();
    page.reload(page.urlString);  // what the error view's refresh button does
    ASSERT_TRUE(waitFor([&] { return !loaded.isEmpty(); }));
    EXPECT_FALSE(page.errorViewShown());

    // A load that a newer one replaces is cancelled: no error view.
    failed.clear();
    // Both spies are emptied: the real failure recorded above would break the -999 check at the
    // end, and old loads have no place in the next wait.
    loaded.clear();
    service().setOverride(testService::Host::Api, "/agreement-user", {testService::Override::Stall, {}, 1});
    page.reload(service().apiBase() + "/agreement-user");
    // Waits until the stalled request has reached the service, so that the next reload replaces a
    // load that is truly under way.
    ASSERT_TRUE(waitFor([&] { return !service().requestsTo("/agreement-user").isEmpty(); }));
    page.reload(service().apiBase() + "/contact");
    // Looks for this one address among the finished loads, since any other load says nothing about
    // the replacement.
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(loaded.cbegin(), loaded.cend(), [](const QList<QVariant>& args) {
            return args.value(0).toString().contains("/contact");
        });
    }));
    // Gives a late failure signal from the cancelled load time to arrive and wrongly bring up the
    // error view.
    QTest::qWait(300);
    EXPECT_FALSE(page.errorViewShown());
    // Only the first load of the page had the loading overlay.
    const auto shown = std::count_if(overlays.cbegin(), overlays.cend(),
                                     [](const QList<QVariant>& args) { return args.value(0).toBool(); });
    // This spy was never cleared, so it covers all four loads: the first one, the retry, the
    // stalled page and its replacement. Only one of them may have raised the overlay.
    EXPECT_EQ(shown, 1);
    // The cancelled load need not be reported at all; if it is, the code must be -999.
    for (const QList<QVariant>& args : failed) {
        EXPECT_EQ(args.value(0).toInt(), -999);
    }
}

// ldd lists the libraries a program pulls in, indirect ones included, so an engine brought in by
// another library is found too. Needs neither the service nor the browser, hence no fixture.
TEST(WebPageProcess, TheAppItselfNeverLinksTheBrowserEngine) {
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(ZV_APP_PROGRAM)});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    const QString libraries = QString::fromUtf8(ldd.readAllStandardOutput());
    // Proves that ldd really listed the app's libraries; with empty output the next check would
    // pass for nothing.
    ASSERT_TRUE(libraries.contains("libQt6Core"));
    EXPECT_FALSE(libraries.contains("WebEngine", Qt::CaseInsensitive));
    QProcess page;
    page.start(QStringLiteral("ldd"), {QStringLiteral(ZV_WEBPAGE_PROGRAM)});
    ASSERT_TRUE(page.waitForFinished(30000));
    // The counterpart: the page program does link the engine, which shows that the searched name
    // is the one ldd prints.
    EXPECT_TRUE(QString::fromUtf8(page.readAllStandardOutput()).contains("WebEngine", Qt::CaseInsensitive));
}

}  // namespace
