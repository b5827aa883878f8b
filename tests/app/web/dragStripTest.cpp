// The page window in this process: its top strip (a press and drag there
// moves the window only after 5 pixels; a click there still reaches the page,
// real mouse events on the engine's own widget, the real page of the test
// service) and the app's "raise", which brings it back from minimised.
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QWebEngineView>

#include "Main/WebPage/zvLoginWindowController.h"
#include "tests/app/web/webTestSupport.h"
#include "webPageWindow.h"

#include "engineSanitizerOptions.h"

using netTest::ServiceEnvironment;
using webTest::BrowserEnvironment;
using webTest::waitFor;

namespace {

// The app's end of the window's socket, reading what the window says.
class AppEnd {
  public:
    AppEnd() {
        m_server.listen(QStringLiteral("trimbly-drag-test-%1").arg(QCoreApplication::applicationPid()));
        m_client.connectToServer(m_server.fullServerName());
        waitFor([&] { return m_server.hasPendingConnections(); });
        m_app = m_server.nextPendingConnection();
    }
    QLocalSocket& windowSide() { return m_client; }
    void send(const QJsonObject& command) {
        m_app->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        m_app->flush();
    }
    // Every message so far.
    const QList<QJsonObject>& messages() {
        m_buffer += m_app->readAll();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            m_messages.append(QJsonDocument::fromJson(m_buffer.left(end)).object());
            m_buffer.remove(0, end + 1);
        }
        return m_messages;
    }
    int count(const QString& type, const QString& key = {}) {
        int n = 0;
        for (const QJsonObject& m : messages()) {
            if (m.value("type") == type &&
                (key.isEmpty() || m.value("body").toObject().value("key").toString() == key)) {
                ++n;
            }
        }
        return n;
    }

  private:
    QLocalServer m_server;
    QLocalSocket m_client;
    QLocalSocket* m_app = nullptr;
    QByteArray m_buffer;
    QList<QJsonObject> m_messages;
};

TEST(WebPageDragStrip, DragsAfterFivePixelsAndClicksReachThePage) {
    ServiceEnvironment::get().resetSettings();
    ASSERT_TRUE(BrowserEnvironment::get().ready());
    ServiceEnvironment::get().service().setPageAction({});
    AppEnd app;
    WebPageWindow window(&app.windowSide());
    BaseWebViewController names(webTest::pageServices());  // the app's list of message names
    app.send({{"type", "setUp"},
              {"origins", QJsonArray{ServiceEnvironment::get().service().apiBase()}},
              {"methods", QJsonArray::fromStringList(names.methods)}});
    app.send({{"type", "load"}, {"url", ZVLoginWindowController::signInAddress(AppSettings::shared())}});
    ASSERT_TRUE(waitFor([&] { return app.count("loadFinished") == 1; }, 90000));
    QWebEngineView* view = window.findChild<QWebEngineView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitFor([&] { return view->focusProxy() != nullptr; }));
    QTest::qWait(500);
    QWidget* render = view->focusProxy();

    // A click in the strip reaches the page.
    QTest::mouseClick(render, Qt::LeftButton, {}, QPoint(200, 30));
    ASSERT_TRUE(waitFor([&] { return app.count("message", "page_click") == 1; }));
    EXPECT_EQ(app.count("windowDrag"), 0);

    // 4 pixels: still a press; the fifth moves the window.
    QTest::mousePress(render, Qt::LeftButton, {}, QPoint(200, 30));
    QTest::mouseMove(render, QPoint(204, 33));
    QTest::qWait(200);
    EXPECT_EQ(app.count("windowDrag"), 0);
    QTest::mouseMove(render, QPoint(205, 30));
    ASSERT_TRUE(waitFor([&] { return app.count("windowDrag") == 1; }));
    QTest::mouseRelease(render, Qt::LeftButton, {}, QPoint(205, 30));

    // Below the strip a drag is the page's own.
    QTest::mousePress(render, Qt::LeftButton, {}, QPoint(200, 300));
    QTest::mouseMove(render, QPoint(230, 330));
    QTest::mouseRelease(render, Qt::LeftButton, {}, QPoint(230, 330));
    QTest::qWait(300);
    EXPECT_EQ(app.count("windowDrag"), 1);
}

TEST(WebPageWindowRaise, ARaiseRestoresAMinimisedWindowAndSaysSo) {
    AppEnd app;
    WebPageWindow window(&app.windowSide());
    window.showMinimized();
    ASSERT_TRUE(waitFor([&] { return window.isMinimized(); }));
    app.send({{"type", "raise"}});
    ASSERT_TRUE(waitFor([&] { return app.count("raised") == 1; }));
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
    QJsonObject said;
    for (const QJsonObject& message : app.messages()) {
        if (message.value("type") == "raised") {
            said = message;
        }
    }
    EXPECT_TRUE(said.value("visible").toBool());
    EXPECT_FALSE(said.value("minimized").toBool());
}

}  // namespace
