// The script messages' bodies of every shape, and the link to the page
// program against rude peers: another process on its socket, a program that
// writes garbage or a line without end.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "Main/WebPage/baseWebViewController.h"
#include "services/localisation/dqBundle.h"
#include "services/web/webPageLink.h"
#include "tests/app/web/webTestSupport.h"

using netTest::ServiceEnvironment;
using webTest::pageServices;
using webTest::waitFor;

namespace {

// Each row gets a controller of its own, so the signal counts start at zero. The body is handed
// straight to handleScriptMessage(), with no page program involved.
TEST(WebBridgeMessages, BodiesOfTheWrongShapeAreIgnored) {
    ServiceEnvironment::get().resetSettings();
    struct Case {
        const char* name;
        QJsonValue body;
        // An empty text differs from none: it marks the row whose toast is checked in the overlay
        // branch against the bundle's text, so the value here is not compared.
        std::optional<QString> toast;  // none: no toast
        bool overlay;
        // Whether messageHandled is emitted. A known message can be handled and still do nothing
        // visible, as loginComplete with an empty object shows.
        bool handled;
    };
    // The shape counts as much as the name: showNativeToast takes JSON text, and text that gives
    // no usable msgStr falls back to the default toast, while the same key in a real object is not
    // handled at all. Names are case-sensitive, so LoginComplete is unknown.
    const std::vector<Case> cases{
        {"showNativeToast", QString(R"({"msgStr":"Code sent"})"), QString("Code sent"), false, true},
        {"showNativeToast", QString("{}"), QString("未知错误"), false, true},
        {"showNativeToast", QString("not json"), QString("未知错误"), false, true},
        {"showNativeToast", QString(R"({"msgStr":7})"), QString("未知错误"), false, true},
        {"showNativeToast", QJsonObject{{"msgStr", "object"}}, std::nullopt, false, false},
        {"loginComplete", QJsonObject{}, std::nullopt, false, true},
        {"loginComplete", QJsonObject{{"login_credential", 5}}, std::nullopt, false, true},
        {"registerComplete", QString("cred"), std::nullopt, false, true},
        {"loginComplete", QJsonObject{{"login_credential", "wrong"}}, QString(), true, true},
        {"loginWithoutAccount", QJsonValue(), std::nullopt, false, true},
        {"needOfflineOtherDevice", QJsonValue(), std::nullopt, false, true},
        {"jumpAppPage", QJsonValue(), std::nullopt, false, true},
        {"dataUpload", QString(R"({"key":"as_text"})"), std::nullopt, false, false},
        {"LoginComplete", QJsonObject{{"login_credential", "x"}}, std::nullopt, false, false},
        {"evalScript", QJsonValue(), std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        // A JSON document holds only an array or an object, so the body is wrapped in an array to
        // print texts and null as well.
        SCOPED_TRACE(std::string(c.name) + " " +
                     QJsonDocument(QJsonArray{c.body}).toJson(QJsonDocument::Compact).toStdString());
        // Cleared for each row, so that a member request made for an earlier row is not held
        // against this one.
        ServiceEnvironment::get().service().clearLog();
        BaseWebViewController page(pageServices());
        QSignalSpy toasts(&page, &BaseWebViewController::toastShown);
        QSignalSpy overlays(&page, &BaseWebViewController::overlayChanged);
        QSignalSpy handled(&page, &BaseWebViewController::messageHandled);
        page.handleScriptMessage(QString::fromLatin1(c.name), c.body);
        EXPECT_EQ(handled.count(), c.handled ? 1 : 0);
        // No overlay signal at all counts as no overlay; otherwise the first one must say whether
        // it went up.
        EXPECT_EQ(!overlays.isEmpty() && overlays.first().value(0).toBool(), c.overlay);
        // Two overlay changes are expected: true when the credential is sent for checking, false
        // once the service has answered.
        if (c.overlay) {
            // A credential the service refuses: the failure toast, the page
            // stays, nobody signed in.
            ASSERT_TRUE(waitFor([&] { return overlays.count() == 2; }));
            EXPECT_FALSE(overlays.last().value(0).toBool());
            ASSERT_EQ(toasts.count(), 1);
            EXPECT_EQ(toasts.first().value(0).toString(), DQBundle::text("trq_login_getUserInfo_fail"));
            EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
        } else if (c.toast) {
            ASSERT_EQ(toasts.count(), 1);
            EXPECT_EQ(toasts.first().value(0).toString(), *c.toast);
        } else {
            EXPECT_TRUE(toasts.isEmpty());
            // Runs the event loop briefly, so that a request sent by mistake has time to reach the
            // service before its absence is checked.
            QTest::qWait(50);
            EXPECT_TRUE(
                ServiceEnvironment::get().service().requestsTo("/api/common_bll/v1/member/detail").isEmpty());
        }
    }
    // A body as JSON text has no key: nothing was reported.
    QTest::qWait(300);
    for (const QJsonObject& record :
         ServiceEnvironment::get().service().requestsTo("/api/data_report/client/click_event")) {
        EXPECT_FALSE(QJsonDocument(record).toJson().contains("as_text"));
    }
}

// Puts a small script in place of the page program through the environment variable, and captures
// the log, since refusals and dropped lines show up there.
class WebPageLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The captured lines are static and outlive each LogCapture, so text from an earlier test
        // would otherwise satisfy logged().
        webTest::LogCapture::lines().clear();
        m_log.emplace();
        m_old = qgetenv("PONDRAKE_WEBPAGE_PROGRAM");
    }
    void TearDown() override {
        // Destroying the capture puts the previous message handler back.
        m_log.reset();
        qputenv("PONDRAKE_WEBPAGE_PROGRAM", m_old);
    }
    // A stand-in page program; it is handed the socket's name as $2.
    void usePeer(const QByteArray& script) {
        const QString path = m_dir.filePath("peer");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script);
        // The file must be closed before it is started: Linux refuses to execute a file that is
        // still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PONDRAKE_WEBPAGE_PROGRAM", path.toUtf8());
    }
    // Finds the link's socket by its name prefix; QDir::System is needed because sockets are not
    // listed as ordinary files. Empty until the socket exists, so callers wait on it. With several
    // matches the first in name order is taken.
    static QString socketPath() {
        const QDir run(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
        const QStringList names = run.entryList({"trimbly-page-*"}, QDir::System);
        return names.isEmpty() ? QString() : run.filePath(names.first());
    }
    static bool logged(const QString& part) { return webTest::LogCapture::contains(part); }

    QTemporaryDir m_dir;
    std::optional<webTest::LogCapture> m_log;
    QByteArray m_old;
};

TEST_F(WebPageLinkTest, OnlyTheStartedProgramMaySpeakForThePage) {
    // This peer never connects, so the only connection the link sees is the one made by the test
    // itself.
    usePeer("#!/bin/sh\nsleep 30\n");
    WebPageLink link;
    QSignalSpy received(&link, &WebPageLink::received);
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitFor([] { return !socketPath().isEmpty(); }));
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(socketPath()).constData(), &info), 0);
    // The mask drops the file type bits: a socket's mode 0140600 becomes 0600, read and write for
    // the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // This process is not the page program: refused, whatever it says.
    QLocalSocket intruder;
    intruder.connectToServer(socketPath());
    ASSERT_TRUE(intruder.waitForConnected(5000));
    // A complete, well-formed line, so that its absence from received comes from who sent it and
    // not from its shape.
    intruder.write(R"({"type":"message","name":"loginComplete","origin":"x","topFrame":true})"
                   "\n");
    intruder.flush();
    ASSERT_TRUE(waitFor([&] { return logged("refused a page connection"); }));
    ASSERT_TRUE(waitFor([&] { return intruder.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_TRUE(received.isEmpty());
    // Refusing a stranger must not end the link for the real program.
    EXPECT_TRUE(link.running());
}

TEST_F(WebPageLinkTest, GarbageIsDroppedAndAnEndlessLineEndsTheLink) {
    // Sends two lines that are not JSON objects, then a valid one, then 80 chunks of 65536 bytes,
    // 5 MiB in all, without a line end. The last sleep keeps the peer from hanging up first, so
    // the link has to end by itself.
    usePeer(R"(#!/usr/bin/env python3
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[2])
s.sendall(b'not json\n[1,2]\n{"type":"ready"}\n')
time.sleep(0.2)
chunk = b'x' * 65536
for _ in range(80):
    s.sendall(chunk)
time.sleep(30)
)");
    WebPageLink link;
    QSignalSpy received(&link, &WebPageLink::received);
    QSignalSpy finished(&link, &WebPageLink::finished);
    ASSERT_TRUE(link.start());
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    // Only the object gets through. The two bad lines before it are dropped without ending the
    // link, or "ready" would never arrive.
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.first().value(0).toJsonObject().value("type").toString(), "ready");
    EXPECT_TRUE(logged("is not a JSON object"));
    // The process may take a moment longer to go than the finished signal, hence the wait.
    EXPECT_TRUE(waitFor([&] { return !link.running(); }));
}

TEST_F(WebPageLinkTest, AProgramThatCannotStartEndsTheLink) {
    // Nothing is ever written at this path, so the program cannot be started.
    qputenv("PONDRAKE_WEBPAGE_PROGRAM", m_dir.filePath("missing").toUtf8());
    WebPageLink link;
    QSignalSpy finished(&link, &WebPageLink::finished);
    // The answer of start() is left unchecked; what matters is that the failure is reported once
    // through finished.
    link.start();
    link.send({{"type", "load"}});  // nobody to hear it: dropped
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    EXPECT_FALSE(link.running());
}

}  // namespace
