// Pictures of the sign-in window and of the error view, drawn by the page
// program with the real browser engine.
#include <QDir>
#include <QImage>
#include <QSignalSpy>

#include "Main/WebPage/zvLoginWindowController.h"
#include "tests/app/support/widgetPicture.h"
#include "tests/app/web/webTestSupport.h"

using netTest::ServiceEnvironment;
using webTest::BrowserEnvironment;
using webTest::pageServices;
using webTest::waitFor;

namespace {

// Writes the page window's picture and answers it.
QImage picture(BaseWebViewController& page, const QString& name) {
    const QString path = QDir(trimblytest::pictureDir()).filePath(name + ".png");
    QSignalSpy taken(&page, &BaseWebViewController::pictureTaken);
    page.takePicture(path);
    if (!waitFor([&] { return !taken.isEmpty(); }) || !taken.first().value(0).toBool()) {
        return {};
    }
    return QImage(path);
}

TEST(WebPictures, SignInWindowAndErrorView) {
    ServiceEnvironment::get().resetSettings();
    ASSERT_TRUE(BrowserEnvironment::get().ready());
    testService::Service& service = ServiceEnvironment::get().service();
    service.setPageAction({});

    ZVLoginWindowController login(pageServices());
    login.showLoginWindow();
    BaseWebViewController* page = login.loginControlVC();
    QSignalSpy loaded(page, &BaseWebViewController::pageLoaded);
    ASSERT_TRUE(waitFor([&] { return !loaded.isEmpty(); }, 90000));
    QTest::qWait(1500);  // the first frame of the page
    const QImage signIn = picture(*page, "web-login-window-signin");
    ASSERT_FALSE(signIn.isNull());
    EXPECT_EQ(signIn.size() / signIn.devicePixelRatio(), QSize(396, 680));

    // Closed every time: the engine tries a closed connection twice.
    service.setOverride(testService::Host::Api, "/contact", {testService::Override::Close, {}, -1});
    page->reload(service.apiBase() + "/contact");
    ASSERT_TRUE(waitFor([&] { return page->errorViewShown(); }, 60000));
    QTest::qWait(300);
    const QImage error = picture(*page, "web-login-window-error");
    ASSERT_FALSE(error.isNull());
    // The error view covers the page in its own colour.
    EXPECT_EQ(error.pixelColor(error.width() / 2, error.height() / 5), QColor(20, 20, 20));
    service.clearOverrides();

    // Sign-in errors: a mistyped password, which the page itself answers, and
    // a sign-in the page accepted whose member the service then cannot give,
    // which the app answers with its toast over the page.
    service.setPageAction("wrongPassword");
    loaded.clear();
    page->reload(service.apiBase() + "/signin?lang=en");
    ASSERT_TRUE(waitFor([&] { return !loaded.isEmpty(); }, 60000));
    QTest::qWait(1500);
    ASSERT_FALSE(picture(*page, "web-login-window-wrongPassword").isNull());
    service.setOverride(testService::Host::Api, "/api/common_bll/v1/member/detail",
                        {testService::Override::Respond, {500, R"({"ret":-1,"msg":"busy"})"}, -1});
    service.setPageAction("login");
    loaded.clear();
    page->reload(service.apiBase() + "/signin?lang=en");
    ASSERT_TRUE(waitFor([&] { return !loaded.isEmpty(); }, 60000));
    QTest::qWait(1500);
    ASSERT_FALSE(picture(*page, "web-login-window-memberDetailFailed").isNull());
    service.clearOverrides();
    service.setPageAction({});
    page->closeWebView();
    ASSERT_TRUE(waitFor([&] { return !login.loginModalSession(); }));
}

}  // namespace
