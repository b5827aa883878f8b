// The HTTP client against the test service: encodings, headers, TLS, the
// mapping of every outcome to a result or an ApiError, completions on the
// main thread, the exchange log and the multipart upload.
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include "services/account/zvUserManager.h"
#include "services/identity/commonTool.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/recordStore.h"
#include "tests/app/net/netTestSupport.h"

using netTest::ServiceEnvironment;
using netTest::waitFor;
using testService::Host;
using testService::Override;

namespace {

// Each test starts signed out with reset settings, and the fixture catches what the client gives
// out: 401 texts in m_toasts and finished log entries in m_exchanges. The managers are
// process-wide singletons, so whatever a test changes in them would carry over to the next one
// without SetUp and TearDown.
class NetworkManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        ZVUserManager::shared().clear();
        // The language is cached apart from the settings. Without this, a test that chose "de"
        // could still colour the headers of the next one after the settings were reset.
        JXLocalizationManager::resetCachedLanguage();
        // The connection has no receiver object that would end it, and the lambda holds this. The
        // handle is kept so that TearDown can disconnect it before the fixture dies.
        m_toastWatch = QObject::connect(&NetworkManager::shared(), &NetworkManager::unauthorized,
                                        [this](const QString& text) { m_toasts.append(text); });
        NetworkManager::setExchangeLogWriter([this](const QString& text) { m_exchanges.append(text); });
        // Set here so that no test inherits another value; the test of the unanswered request
        // measures against these 20 s.
        NetworkManager::shared().setRequestTimeoutMs(20000);
    }
    // The signal and the log writer both hold this, so they are detached first. Whatever clear()
    // then sets off no longer reaches the fixture's lists.
    void TearDown() override {
        QObject::disconnect(m_toastWatch);
        NetworkManager::setExchangeLogWriter({});
        ZVUserManager::shared().clear();
    }
    // The 401 texts the client gave for the toast.
    QMetaObject::Connection m_toastWatch;
    testService::Service& service() { return ServiceEnvironment::get().service(); }
    QString echo() { return service().apiBase() + "/testbed/echo"; }

    // Sends one request and waits for its completion.
    ApiResponse send(HttpMethod method, const QString& url, const std::optional<QJsonObject>& parameters = {},
                     const HttpHeaders& headers = {},
                     ParameterEncoding encoding = ParameterEncoding::Default) {
        std::optional<ApiResponse> got;
        bool onMain = false;
        int calls = 0;
        NetworkManager::apiRequest(method, url, parameters, headers, encoding, [&](const ApiResponse& r) {
            ++calls;
            // Taken inside the callback, because the thread that runs the completion cannot be
            // told once the wait is over.
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            got = r;
        });
        // The wait of 60 s is longer than the client's own 20 s limit, so a request that gets no
        // answer still completes, with an error, inside the wait.
        EXPECT_TRUE(waitFor([&] { return got.has_value(); }, 60000)) << url.toStdString();
        EXPECT_TRUE(onMain);
        // One more turn of the event loop gives a second completion, if one were queued, the
        // chance to arrive before the calls are counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        // Without a completion the caller gets a default response, so the test goes on to report
        // failed expectations instead of reading an empty optional.
        return got.value_or(ApiResponse{});
    }

    // The newest request the service logged, or an empty object if it logged none. Tests send one
    // request at a time, which is what makes the last record theirs.
    QJsonObject lastRecord() {
        return service().requests().isEmpty() ? QJsonObject() : service().requests().last();
    }

    // Signs alice in through the service.
    void signIn() {
        ASSERT_NO_FATAL_FAILURE(netTest::signInMember());
        // Waits for exactly one such request in the service's log, so a count of 2 would not do.
        // The 401 test clears the log before it signs in a second time.
        ASSERT_TRUE(
            waitFor([&] { return service().requestsTo("/api/common_bll/v1/member/pwd").size() == 1; }));
        // The service logs the request before the client has handled the reply, so the stored
        // password is awaited separately.
        ASSERT_TRUE(waitFor([&] { return ZVUserManager::shared().userPwd().has_value(); }));
    }

    QStringList m_toasts;
    QStringList m_exchanges;
};

// One row of the encoding table: how the parameters are sent and what the service must have
// received. A JSON body is compared by its content, other bodies character by character.
struct EncodingCase {
    const char* name;
    HttpMethod method;
    ParameterEncoding encoding;
    const char* method_text;
    const char* query;        // raw query the service must see
    const char* contentType;  // prefix, empty for no body
    const char* body;
};

// GET and DELETE put the parameters in the query, POST sends JSON, PUT and PATCH send a form, and
// an explicit QueryString moves even a POST's parameters to the query.
TEST_F(NetworkManagerTest, EncodesParametersByMethod) {
    // The keys are given unsorted but expected as a, b, ids, on. In a query or form "x y&z"
    // becomes x%20y%26z, true becomes 1, and the array becomes one ids[] pair for each element,
    // its brackets escaped as %5B%5D.
    const QJsonObject parameters{{"b", "x y&z"}, {"a", 7}, {"on", true}, {"ids", QJsonArray{1, 2}}};
    const EncodingCase cases[] = {
        {"GET query", HttpMethod::Get, ParameterEncoding::Default, "GET",
         "a=7&b=x%20y%26z&ids%5B%5D=1&ids%5B%5D=2&on=1", "", ""},
        {"DELETE query", HttpMethod::Delete, ParameterEncoding::Default, "DELETE",
         "a=7&b=x%20y%26z&ids%5B%5D=1&ids%5B%5D=2&on=1", "", ""},
        {"POST JSON", HttpMethod::Post, ParameterEncoding::Default, "POST", "", "application/json",
         R"({"a":7,"b":"x y&z","ids":[1,2],"on":true})"},
        {"PUT form", HttpMethod::Put, ParameterEncoding::Default, "PUT", "",
         "application/x-www-form-urlencoded", "a=7&b=x%20y%26z&ids%5B%5D=1&ids%5B%5D=2&on=1"},
        {"PATCH form", HttpMethod::Patch, ParameterEncoding::Default, "PATCH", "",
         "application/x-www-form-urlencoded", "a=7&b=x%20y%26z&ids%5B%5D=1&ids%5B%5D=2&on=1"},
        {"POST as query", HttpMethod::Post, ParameterEncoding::QueryString, "POST",
         "a=7&b=x%20y%26z&ids%5B%5D=1&ids%5B%5D=2&on=1", "", ""},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiResponse response = send(c.method, echo(), parameters, {}, c.encoding);
        EXPECT_TRUE(response.success);
        const QJsonObject record = lastRecord();
        EXPECT_EQ(record.value("method").toString(), c.method_text);
        EXPECT_EQ(record.value("rawQuery").toString(), c.query);
        // A prefix match leaves room for a charset after the type. An empty prefix matches any
        // value, so for rows without a body it is the body comparison that counts.
        EXPECT_TRUE(record.value("contentType").toString().startsWith(c.contentType));
        const QString body = record.value("body").toString();
        // Key order and spacing carry no meaning in JSON, so both sides are parsed first. In a
        // form the order and the escapes are the very thing under test.
        if (QString(c.contentType) == "application/json") {
            EXPECT_EQ(QJsonDocument::fromJson(body.toUtf8()).object(),
                      QJsonDocument::fromJson(QByteArray(c.body)).object());
        } else {
            EXPECT_EQ(body, c.body);
        }
    }
}

// One reply and the result it must become. A null msg stands for the general network error text,
// while "" means that the message itself must be empty; code and msg are not looked at in rows
// that succeed.
struct OutcomeCase {
    const char* name;
    Override::Kind kind;
    int status;
    const char* body;
    bool success;
    int code;
    const char* msg;
};

// The HTTP status is judged before the body: 500 with ret 0 still fails with code 500. Within 2xx
// a negative numeric ret fails with that number, a missing or non-numeric ret succeeds, and a body
// that is not JSON fails with the status, here 200. No reply at all gives -1.
TEST_F(NetworkManagerTest, MapsEveryOutcome) {
    const std::string netError = DQBundle::text("trq_commonNetWork_error_netError").toStdString();
    const OutcomeCase cases[] = {
        {"ret 0", Override::Respond, 200, R"({"ret":0,"data":1})", true, 0, ""},
        {"no ret", Override::Respond, 201, R"({"data":2})", true, 0, ""},
        {"ret not a number", Override::Respond, 200, R"({"ret":"-5"})", true, 0, ""},
        {"bare JSON value", Override::Respond, 200, "5", true, 0, ""},
        {"negative ret", Override::Respond, 200, R"({"ret":-3,"msg":"zone closed"})", false, -3,
         "zone closed"},
        {"negative ret without msg", Override::Respond, 200, R"({"ret":-9})", false, -9, ""},
        {"server error", Override::Respond, 500, R"({"ret":0})", false, 500, nullptr},
        {"not found", Override::Respond, 404, "", false, 404, nullptr},
        {"2xx not JSON", Override::Respond, 200, "<html>", false, 200, nullptr},
        {"no reply", Override::Close, 0, "", false, -1, nullptr},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A dropped connection may be retried by the client on a new one: the
        // override holds until cleared.
        service().setOverride(Host::Api, "/testbed/echo", Override{c.kind, {c.status, c.body}, -1});
        const ApiResponse response = send(HttpMethod::Get, echo());
        service().clearOverrides();
        EXPECT_EQ(response.success, c.success);
        EXPECT_EQ(response.error.has_value(), !c.success);
        if (c.success) {
            // The result is the whole body, not its data member. Wrapping the body in brackets
            // turns a bare value such as 5 into the array [5], so the same line can parse every
            // successful row.
            EXPECT_EQ(QJsonDocument::fromJson(QByteArray("[") + c.body + "]").array().at(0), response.result);
        } else {
            EXPECT_EQ(response.error->code, c.code);
            EXPECT_EQ(response.error->msg.toStdString(), c.msg ? std::string(c.msg) : netError);
            // A failed response carries an empty object as its result, not null.
            EXPECT_EQ(response.result, QJsonValue(QJsonObject()));
        }
    }
    // No row answers 401, so the signal behind the toast must have stayed silent through all of
    // them.
    EXPECT_TRUE(m_toasts.isEmpty());
}

// The service takes the request and never answers, so the client's own timer has to end it. It
// reports -1, the same code as for a dropped connection.
TEST_F(NetworkManagerTest, UnansweredRequestEndsAfterTwentySeconds) {
    EXPECT_EQ(NetworkManager::shared().requestTimeoutMs(), 20000);
    service().setOverride(Host::Api, "/testbed/echo", Override{Override::Stall, {}, 1});
    QElapsedTimer clock;
    clock.start();
    const ApiResponse response = send(HttpMethod::Get, echo());
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->code, -1);
    // The lower bound leaves one second for timer inaccuracy; the upper bound is the 60 s wait
    // inside send().
    EXPECT_GE(clock.elapsed(), 19000);
}

TEST_F(NetworkManagerTest, A401FromTheApiOrTheReportHostSignsOut) {
    // The report host's 401 is a 401 like any other.
    signIn();
    // The override is good for one reply, so it is used up by the click event and the requests
    // that follow get their normal answers.
    service().setOverride(Host::Report, "/api/data_report/client/click_event",
                          Override{Override::Respond, {401, R"({"ret":-1})"}, 1});
    const ApiResponse report =
        send(HttpMethod::Post, service().reportBase() + "/api/data_report/client/click_event",
             QJsonObject{{"click_name", "x"}});
    // The body says ret -1, but the error carries the HTTP status.
    EXPECT_EQ(report.error->code, 401);
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    EXPECT_EQ(m_toasts, QStringList{DQBundle::text("trq_commonNetWork_error_401")});
    // The logout request goes out on its own and may arrive after the completion. It is awaited
    // before the log is cleared, or it could turn up in the second half and spoil the count there.
    ASSERT_TRUE(
        waitFor([&] { return service().requestsTo("/api/common_bll/v1/member/action/logout").size() == 1; }));
    m_toasts.clear();
    service().clearLog();

    signIn();
    bool signedOutBeforeCompletion = false;
    // Counting starts after signIn(), so the change made by signing in is left out and one 401
    // must account for exactly one change.
    int stateChanges = 0;
    const auto connection = QObject::connect(&ZVUserManager::shared(), &ZVUserManager::loginStateChanged,
                                             [&] { ++stateChanges; });
    service().setOverride(Host::Api, "/testbed/echo", Override{Override::Respond, {401, "{}"}, 1});
    std::optional<ApiResponse> got;
    // Sent directly rather than through send(), because the sign-in state has to be read inside
    // the completion: a caller that handles the error must already find the member signed out.
    NetworkManager::apiRequest(HttpMethod::Get, echo(), std::nullopt, {}, ParameterEncoding::Default,
                               [&](const ApiResponse& r) {
                                   signedOutBeforeCompletion = !ZVUserManager::shared().isSignedIn();
                                   got = r;
                               });
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
    QObject::disconnect(connection);
    EXPECT_EQ(got->error->code, 401);
    EXPECT_TRUE(signedOutBeforeCompletion);
    EXPECT_EQ(stateChanges, 1);
    EXPECT_EQ(m_toasts, QStringList{DQBundle::text("trq_commonNetWork_error_401")});
    // If the lookup gave back the key itself, the comparison above would still hold, so the text
    // is also checked to be something other than its key.
    EXPECT_NE(m_toasts.value(0), "trq_commonNetWork_error_401");
    // The sign-out told the service, with the credential it had.
    ASSERT_TRUE(
        waitFor([&] { return service().requestsTo("/api/common_bll/v1/member/action/logout").size() == 1; }));
    const QJsonObject logout = service().requestsTo("/api/common_bll/v1/member/action/logout").first();
    // A 200 with no noted problems shows that the logout carried a credential the service accepts,
    // although the client was dropping it at that moment.
    EXPECT_EQ(logout.value("status").toInt(), 200);
    EXPECT_TRUE(netTest::problemsOf(logout).isEmpty())
        << netTest::problemsOf(logout).join("; ").toStdString();

    // Signed out, a 401 still shows its text and signs nobody out.
    m_toasts.clear();
    service().setOverride(Host::Api, "/testbed/echo", Override{Override::Respond, {401, "{}"}, 1});
    EXPECT_EQ(send(HttpMethod::Get, echo()).error->code, 401);
    EXPECT_EQ(m_toasts.size(), 1);
}

TEST_F(NetworkManagerTest, SendsTheCommonHeaders) {
    // Signed out: the caller's credential goes as it is.
    send(HttpMethod::Get, echo(), std::nullopt, {{"Login-Credential", "callers"}});
    QJsonObject headers = lastRecord().value("headers").toObject();
    EXPECT_EQ(headers.value("login-credential").toString(), "callers");
    // The agent is eight fields joined by slashes, so no field may contain a slash itself: it
    // would shift the fields after it and make the count 9.
    const QStringList agent = headers.value("user-agent").toString().split('/');
    // This has to stop the test on failure, since the lines below index up to 7.
    ASSERT_EQ(agent.size(), 8) << headers.value("user-agent").toString().toStdString();
    EXPECT_EQ(agent[0], CommonTool::machineIdentifier());
    EXPECT_EQ(agent[1], "macOS");
    EXPECT_EQ(agent[2], CommonTool::osVersion());
    EXPECT_EQ(agent[3], "testbed");
    EXPECT_EQ(agent[4], "Pondrake");
    EXPECT_EQ(agent[5], "1.4.2");
    // Where the platform has no UUID, the device code takes its place.
    EXPECT_EQ(agent[6], CommonTool::platformUUID().value_or(CommonTool::deviceCode()));
    EXPECT_EQ(agent[7], CommonTool::firstPreferredLocalization());
    EXPECT_EQ(headers.value("client-language").toString(), JXLocalizationManager::requestLanguage());
    EXPECT_FALSE(headers.value("client-language").toString().isEmpty());

    // A chosen language wins; signed in, the stored credential replaces the caller's.
    AppSettings::shared().setValue("kUserCurrentSetLanguage", "de");
    // Changing the setting is not enough while the earlier language is cached.
    JXLocalizationManager::resetCachedLanguage();
    signIn();
    send(HttpMethod::Get, echo(), std::nullopt, {{"Login-Credential", "callers"}});
    headers = lastRecord().value("headers").toObject();
    EXPECT_EQ(headers.value("login-credential").toString(), "cred-alice-7f3a9c");
    EXPECT_EQ(headers.value("client-language").toString(), "de");
}

// Runs without trust, with it and without it again. A refused certificate reaches the caller as
// code -1, like any request that got no HTTP reply.
TEST_F(NetworkManagerTest, TrustsTheTestCaOnlyThroughItsSetting) {
    AppSettings::shared().remove("kServiceTrustedCaFile");
    const ApiResponse untrusted = send(HttpMethod::Get, echo());
    ASSERT_TRUE(untrusted.error.has_value());
    EXPECT_EQ(untrusted.error->code, -1);
    AppSettings::shared().setValue("kServiceTrustedCaFile", service().caFile());
    EXPECT_TRUE(send(HttpMethod::Get, echo()).success);
    // Taking the trust away again applies to the next request too.
    AppSettings::shared().remove("kServiceTrustedCaFile");
    // The request before this one succeeded on the same host, so a connection left open with the
    // old trust must not serve this one. An unexpected success would show as 0 here, through
    // value_or, and fail the comparison.
    EXPECT_EQ(send(HttpMethod::Get, echo()).error.value_or(ApiError{0, {}}).code, -1);
}

// Signing in produces entries for the member detail and the password requests. The uid must stay
// readable, which shows that secrets are masked one by one and not the entry as a whole.
TEST_F(NetworkManagerTest, ExchangeLogMasksSecrets) {
    signIn();
    const QString all = m_exchanges.join("\n");
    EXPECT_TRUE(all.contains("url: " + service().apiBase() + "/api/common_bll/v1/member/detail"));
    EXPECT_TRUE(all.contains("/api/common_bll/v1/member/pwd"));
    EXPECT_TRUE(all.contains("\"uid\": \"42\""));
    EXPECT_FALSE(all.contains("cred-alice-7f3a9c"));
    EXPECT_FALSE(all.contains("alice-service-pass"));
    // The password must be missing in its encrypted form too. The field is encrypted here again
    // with the key derived from uid 42, to have the text to search for.
    const QString encrypted =
        testService::Service::encryptField("alice-service-pass", CommonTool::derivedKey("42"));
    EXPECT_FALSE(all.contains(encrypted));
    EXPECT_TRUE(all.contains("******"));

    m_exchanges.clear();
    service().setOverride(Host::Api, "/testbed/echo", Override{Override::Respond, {500, ""}, 1});
    send(HttpMethod::Post, echo(),
         QJsonObject{{"password", "hunter2"}, {"nested", QJsonObject{{"login_credential", "c"}}}});
    // One exchange writes one entry, also when it fails. The entry then has an error part, and it
    // masks the parameters that were sent as well as replies.
    ASSERT_EQ(m_exchanges.size(), 1);
    EXPECT_FALSE(m_exchanges[0].contains("hunter2"));
    EXPECT_TRUE(m_exchanges[0].contains(",\n error: "));
    EXPECT_TRUE(m_exchanges[0].endsWith(",\n"));
}

TEST_F(NetworkManagerTest, ExchangesGoToTheLogBookWhileRecording) {
    QTemporaryDir dir;
    ASSERT_TRUE(RecordStore::shared().setUp(dir.filePath("Trimbly.sqlite")));
    // Removes the fixture's capture, so that entries take the client's normal way to the log book.
    NetworkManager::setExchangeLogWriter({});
    ZVMacLogManager::shared().setRecordingLog(true);
    signIn();
    // Recording ends before the echo request, whose path must therefore be missing from the rows
    // read back below.
    ZVMacLogManager::shared().setRecordingLog(false);
    send(HttpMethod::Get, echo());  // not recorded
    QStringList lines;
    for (const ZVMacLogModel& row :
         ZVMacLogManager::shared().readLogs(ZVMacLogType::normal).value_or(QList<ZVMacLogModel>())) {
        // Rows are stored encrypted. One that cannot be decrypted becomes an empty line, so the
        // positive checks below fail if decryption does.
        lines << ZVMacLogManager::decryptLine(row.logContent).value_or(QString());
    }
    // Closes the database before dir goes out of scope and deletes the folder that holds it.
    RecordStore::shared().tearDown();
    const QString all = lines.join("\n");
    // The positive checks give the negative ones their meaning: with no rows at all, every
    // EXPECT_FALSE below would hold by itself.
    EXPECT_TRUE(all.contains("/api/common_bll/v1/member/detail"));
    EXPECT_TRUE(all.contains("]-[normal]:url: "));
    EXPECT_FALSE(all.contains("/testbed/echo"));
    EXPECT_FALSE(all.contains("cred-alice-7f3a9c"));
    EXPECT_FALSE(all.contains("alice-service-pass"));
}

TEST_F(NetworkManagerTest, UploadsMultipartWithAnEscapedFileName) {
    MultipartForm form;
    form.fields = {{"log_type", "application"}};
    form.fileField = "file";
    // Put into the part's header unescaped, the quote would end the file name and the line break
    // would start a header of its own, X-Injected.
    form.fileName = "eve\"\r\nX-Injected: 1\"_42_2026-12-17 14:05:09_normal.log";
    form.mimeType = "text/plain";
    form.fileData = "0a1b\nff00";
    std::optional<bool> ok;
    NetworkManager::shared().uploadMultipart(
        nullptr, service().apiBase() + "/api/common_bll/v1/external/all_log/action/upload", form,
        {{"User-Agent", CommonTool::userAgentString()}},
        [&](bool success, int, const QByteArray&) { ok = success; });
    ASSERT_TRUE(waitFor([&] { return ok.has_value(); }));
    EXPECT_TRUE(*ok);
    const QJsonObject record = lastRecord();
    EXPECT_TRUE(netTest::problemsOf(record).isEmpty())
        << netTest::problemsOf(record).join("; ").toStdString();
    EXPECT_EQ(record.value("form").toObject().value("log_type").toString(), "application");
    const QJsonObject file = record.value("files").toArray().at(0).toObject();
    // The quote becomes %22, the carriage return %0D and the line feed %0A; spaces and colons stay
    // as they are.
    EXPECT_EQ(file.value("fileName").toString(),
              "eve%22%0D%0AX-Injected: 1%22_42_2026-12-17 14:05:09_normal.log");
    // Escaping is for the name alone: the line feed in the content arrives unchanged.
    EXPECT_EQ(file.value("content").toString(), "0a1b\nff00");
}

}  // namespace
