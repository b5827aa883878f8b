// The HTTP client against a rude service: connections dropped before the
// reply, replies that stall in their body, redirects to another origin,
// replies far larger than any the API sends, and callers that go away or
// change their mind before the reply.
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <memory>
#include <thread>

#include "services/account/zvUserManager.h"
#include "services/localisation/dqBundle.h"
#include "tests/app/net/netTestSupport.h"

using netTest::ServiceEnvironment;
using netTest::waitFor;
using testService::Host;
using testService::Override;

namespace {

const QString kPath = "/testbed/echo";

// The resident set of this process, in bytes.
qint64 residentBytes() {
    QFile status("/proc/self/statm");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QList<QByteArray> fields = status.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : -1;
}

constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

class HttpFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        ZVUserManager::shared().clear();
        NetworkManager::setExchangeLogWriter([this](const QString& text) { m_exchanges.append(text); });
        NetworkManager::shared().setRequestTimeoutMs(20000);
    }
    void TearDown() override {
        NetworkManager::setExchangeLogWriter({});
        NetworkManager::shared().setRequestTimeoutMs(20000);
        ZVUserManager::shared().clear();
    }
    testService::Service& service() { return ServiceEnvironment::get().service(); }

    ApiResponse send(HttpMethod method, const QString& url,
                     const std::optional<QJsonObject>& parameters = QJsonObject{{"q", 1}}) {
        std::optional<ApiResponse> got;
        int calls = 0;
        NetworkManager::apiRequest(nullptr, method, url, parameters, {}, ParameterEncoding::Default,
                                   [&](const ApiResponse& r) {
                                       ++calls;
                                       got = r;
                                   });
        EXPECT_TRUE(waitFor([&] { return got.has_value(); }, 60000)) << url.toStdString();
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        return got.value_or(ApiResponse{});
    }

    QString memberCredential() {
        return service().world().value("member").toObject().value("login_credential").toString();
    }
    void signIn() {
        std::optional<bool> stored;
        ZVUserManager::shared().requestMemberDetail(memberCredential(), {}, [&](bool ok) { stored = ok; });
        ASSERT_TRUE(waitFor([&] { return stored.has_value(); }));
        ASSERT_TRUE(*stored);
        ASSERT_TRUE(ZVUserManager::shared().isSignedIn());
    }

    // Waits until the service logged a request to path, then a little more
    // for a resend the HTTP stack might still make.
    int arrivalsAt(const QString& path, Host host = Host::Api) {
        waitFor([&] { return !requestsOn(host, path).isEmpty(); }, 10000);
        QElapsedTimer settle;
        settle.start();
        waitFor([&] { return settle.elapsed() > 500; });
        return requestsOn(host, path).size();
    }
    QList<QJsonObject> requestsOn(Host host, const QString& path) {
        QList<QJsonObject> out;
        for (const QJsonObject& record : service().requestsTo(path)) {
            if (record.value("host").toString() == (host == Host::Api ? "api" : "report")) {
                out.append(record);
            }
        }
        return out;
    }

    QStringList m_exchanges;
};

TEST_F(HttpFaults, ADroppedConnectionIsOneArrivalAndNoReply) {
    struct Case {
        const char* name;
        HttpMethod method;
    };
    const Case cases[] = {{"GET", HttpMethod::Get},
                          {"POST", HttpMethod::Post},
                          {"PUT", HttpMethod::Put},
                          {"DELETE", HttpMethod::Delete},
                          {"PATCH", HttpMethod::Patch}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearLog();
        service().setOverride(Host::Api, kPath, Override{Override::Close, {}, -1});
        const ApiResponse response = send(c.method, service().apiBase() + kPath);
        EXPECT_FALSE(response.success);
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(response.error->code, -1);
        EXPECT_EQ(response.error->msg, DQBundle::text("trq_commonNetWork_error_netError"));
        EXPECT_EQ(arrivalsAt(kPath), 1);
    }
    // The report client's own document posts are sent once too.
    service().clearLog();
    service().setOverride(Host::Report, kPath, Override{Override::Close, {}, -1});
    std::optional<int> status;
    NetworkManager::shared().postJsonDocument(nullptr, service().reportBase() + kPath, "[{}]", {},
                                              [&](int s, const QByteArray&) { status = s; });
    ASSERT_TRUE(waitFor([&] { return status.has_value(); }));
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(arrivalsAt(kPath, Host::Report), 1);

    // The next request on the same client goes through as before.
    service().clearOverrides();
    EXPECT_TRUE(send(HttpMethod::Get, service().apiBase() + kPath).success);
}

// The status line has come, the body has not: that is no reply either.
TEST_F(HttpFaults, AReplyCutOffInItsBodyIsNoReply) {
    NetworkManager::shared().setRequestTimeoutMs(1500);
    struct Case {
        const char* name;
        Override::Kind kind;
    };
    const Case cases[] = {{"stalls until the time-out", Override::StallInBody},
                          {"connection ends", Override::CloseInBody}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearLog();
        service().setOverride(Host::Api, kPath,
                              Override{c.kind, {200, R"({"ret":0,"msg":"cut off here"})"}, -1});
        const ApiResponse response = send(HttpMethod::Get, service().apiBase() + kPath);
        EXPECT_FALSE(response.success);
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(response.error->code, -1);
        EXPECT_EQ(arrivalsAt(kPath), 1);
    }
}

TEST_F(HttpFaults, RedirectsStayWithinTheirOrigin) {
    signIn();
    const QString landing = "/testbed/landing";
    struct Case {
        const char* name;
        QString location;
        bool followed;
    };
    const Case cases[] = {
        // The report host is another origin: same address, another port.
        {"to another port", service().reportBase() + landing, false},
        {"to another host name", "https://localhost:" + QString::number(service().apiPort()) + kPath, false},
        {"to another scheme", "http://127.0.0.1:" + QString::number(service().apiPort()) + kPath, false},
        {"within the origin", service().apiBase() + kPath, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearLog();
        const QString from = "/testbed/moved";
        service().setOverride(Host::Api, from, Override::redirect(c.location));
        const ApiResponse response = send(HttpMethod::Get, service().apiBase() + from);
        if (c.followed) {
            EXPECT_TRUE(response.success);
            EXPECT_EQ(response.result.toObject().value("echo").toBool(), true);
            const QList<QJsonObject> landed = requestsOn(Host::Api, kPath);
            ASSERT_EQ(landed.size(), 1);
            EXPECT_EQ(landed[0].value("headers").toObject().value("login-credential").toString(),
                      memberCredential());
        } else {
            EXPECT_FALSE(response.success);
            ASSERT_TRUE(response.error.has_value());
            EXPECT_EQ(response.error->code, 302);
        }
        // Whatever reached the other origin carried no credential (nothing should reach it).
        QElapsedTimer settle;
        settle.start();
        waitFor([&] { return settle.elapsed() > 300; });
        for (const QJsonObject& record : service().requests()) {
            if (record.value("host").toString() == "report" || record.value("path").toString() == landing) {
                EXPECT_FALSE(record.value("headers").toObject().contains("login-credential"))
                    << QJsonDocument(record).toJson().toStdString();
            }
        }
        EXPECT_TRUE(requestsOn(Host::Report, landing).isEmpty());
    }
}

TEST_F(HttpFaults, AnOversizedReplyIsDroppedAsItArrives) {
    constexpr qint64 kReplyBytes = 50 * 1024 * 1024;
    struct Case {
        const char* name;
        bool unsized;  // no Content-Length: only the bytes themselves tell
    };
    for (const Case& c : {Case{"declared length", false}, Case{"length unknown", true}}) {
        SCOPED_TRACE(c.name);
        m_exchanges.clear();
        Override big{Override::Stream, {}, -1};
        big.streamBytes = kReplyBytes;
        big.streamUnsized = c.unsized;
        service().setOverride(Host::Api, kPath, big);
        const qint64 before = residentBytes();
        const ApiResponse response = send(HttpMethod::Get, service().apiBase() + kPath);
        const qint64 growth = residentBytes() - before;
        EXPECT_FALSE(response.success);
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(response.error->code, -1);
        EXPECT_EQ(response.error->msg, DQBundle::text("trq_commonNetWork_error_replyTooLarge"));
        // The reply is never held whole (the sanitizer keeps freed memory, so
        // its figures say nothing here).
        if (!kUnderAddressSanitizer) {
            EXPECT_LT(growth, kReplyBytes / 2) << "resident set grew by " << growth;
        }
        ASSERT_EQ(m_exchanges.size(), 1);
        EXPECT_LT(m_exchanges[0].size(), 8 * 1024);
    }
    // The cap is a setting.
    AppSettings::shared().setValue("kMaxReplyBytes", 64 * 1024);
    Override modest{Override::Stream, {}, -1};
    modest.streamBytes = 100 * 1024;
    service().setOverride(Host::Api, kPath, modest);
    EXPECT_EQ(send(HttpMethod::Get, service().apiBase() + kPath).error.value_or(ApiError{}).msg,
              DQBundle::text("trq_commonNetWork_error_replyTooLarge"));
}

TEST_F(HttpFaults, TheExchangeLogKeepsTheHeadOfALargeReply) {
    constexpr qint64 kReplyBytes = 1024 * 1024;
    Override large{Override::Stream, {}, -1};
    large.streamBytes = kReplyBytes;
    service().setOverride(Host::Api, kPath, large);
    const ApiResponse response = send(HttpMethod::Get, service().apiBase() + kPath);
    ASSERT_TRUE(response.success);
    EXPECT_EQ(response.result.toObject().value("pad").toString().size(), kReplyBytes - 18);
    ASSERT_EQ(m_exchanges.size(), 1);
    EXPECT_LT(m_exchanges[0].size(), NetworkManager::kLoggedReplyHead + 512);
    EXPECT_TRUE(m_exchanges[0].contains(QString("(%1 bytes in all)").arg(kReplyBytes)))
        << m_exchanges[0].right(200).toStdString();
}

// A screen that asked and went away, a request aborted by its caller, and a
// newer search that drops the older one: none of them gets a completion,
// and the live requests still get theirs.
TEST_F(HttpFaults, CompletionsReachOnlyLiveCallers) {
    const QString slow = "/testbed/slow";
    int goneCalls = 0;
    int abortedCalls = 0;
    int olderCalls = 0;
    std::optional<ApiResponse> newer;
    {
        auto screen = std::make_unique<QObject>();
        NetworkManager::apiRequest(screen.get(), HttpMethod::Get, service().apiBase() + kPath, std::nullopt,
                                   {}, ParameterEncoding::Default, [&](const ApiResponse&) { ++goneCalls; });
        screen.reset();
    }
    RequestHandle aborted =
        NetworkManager::apiRequest(HttpMethod::Post, service().apiBase() + kPath, QJsonObject{{"a", 1}}, {},
                                   ParameterEncoding::Default, [&](const ApiResponse&) { ++abortedCalls; });
    EXPECT_TRUE(aborted.isActive());
    aborted.abort();
    EXPECT_FALSE(aborted.isActive());

    // The older search waits on a stalled reply; the newer one replaces it.
    service().setOverride(Host::Api, slow, Override{Override::Stall, {}, -1});
    QObject searchScreen;
    RequestHandle search =
        NetworkManager::apiRequest(&searchScreen, HttpMethod::Get, service().apiBase() + slow, std::nullopt,
                                   {}, ParameterEncoding::Default, [&](const ApiResponse&) { ++olderCalls; });
    ASSERT_TRUE(waitFor([&] { return !service().requestsTo(slow).isEmpty(); }));
    search.abort();
    search =
        NetworkManager::apiRequest(&searchScreen, HttpMethod::Get, service().apiBase() + kPath, std::nullopt,
                                   {}, ParameterEncoding::Default, [&](const ApiResponse& r) { newer = r; });
    ASSERT_TRUE(waitFor([&] { return newer.has_value(); }));
    EXPECT_TRUE(newer->success);
    EXPECT_FALSE(search.isActive());

    // Give anything late its chance to arrive.
    QElapsedTimer settle;
    settle.start();
    waitFor([&] { return settle.elapsed() > 500; });
    EXPECT_EQ(goneCalls, 0);
    EXPECT_EQ(abortedCalls, 0);
    EXPECT_EQ(olderCalls, 0);
    // Aborted transfers are written to the exchange log as nothing: only the newer search.
    EXPECT_EQ(m_exchanges.size(), 1);
}

// Requests made on another thread are tied to their context the same way.
TEST_F(HttpFaults, AContextDestroyedBeforeAnOffThreadRequestStartsGetsNothing) {
    int calls = 0;
    auto screen = std::make_unique<QObject>();
    QObject* context = screen.get();
    std::thread([&] {
        NetworkManager::apiRequest(context, HttpMethod::Get, service().apiBase() + kPath, std::nullopt, {},
                                   ParameterEncoding::Default, [&](const ApiResponse&) { ++calls; });
    }).join();
    screen.reset();
    // A later request on the main thread is the barrier: the posted one ran before it.
    EXPECT_TRUE(send(HttpMethod::Get, service().apiBase() + kPath).success);
    EXPECT_EQ(calls, 0);
}

}  // namespace
