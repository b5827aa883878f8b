// The test service itself: its HTTP codec refuses what it cannot read, and
// its fixture world answers consistently, with fields the app's own cipher
// reads back.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>

#include "services/account/zvUserManager.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "testbed/service/httpWire.h"
#include "tests/app/net/netTestSupport.h"

using netTest::problemsOf;
using netTest::ServiceEnvironment;
using netTest::waitFor;

namespace {

// Checks the parser's three answers: Complete with the number of bytes used, NeedMore when further
// bytes could finish the request, and Bad when none could.
TEST(TestServiceWire, ReadsRequestsAndRefusesBadOnes) {
    using testService::ParseResult;
    // The length given is 4, so the body is "body" and NEXT already belongs to whatever follows on
    // the connection. The parser must leave those 4 bytes, hence consumed is the size less 4.
    const QByteArray good =
        "POST /a%20b?x=1&y=%C3%A9 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbodyNEXT";
    const ParseResult parsed = testService::parseRequest(good);
    ASSERT_EQ(parsed.status, ParseResult::Complete);
    EXPECT_EQ(parsed.request.path, "/a b");
    EXPECT_EQ(parsed.request.query.queryItemValue("y", QUrl::FullyDecoded), QString::fromUtf8("\xc3\xa9"));
    EXPECT_EQ(parsed.request.body, "body");
    EXPECT_EQ(parsed.consumed, good.size() - 4);

    struct Case {
        const char* name;
        QByteArray bytes;
        ParseResult::Status status;
    };
    // The last row has no end of header either, but with 70000 bytes it must be refused, where the
    // short first row just waits for more. Otherwise an endless header would be collected without
    // limit.
    const Case cases[] = {
        {"header not ended", "GET / HTTP/1.1\r\nHost: h\r\n", ParseResult::NeedMore},
        {"body short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ParseResult::NeedMore},
        {"bad request line", "GET /\r\n\r\n", ParseResult::Bad},
        {"not HTTP", "GET / FTP/1.0\r\n\r\n", ParseResult::Bad},
        {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", ParseResult::Bad},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseResult::Bad},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", ParseResult::Bad},
        {"length too big", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", ParseResult::Bad},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ParseResult::Bad},
        {"header too long", "GET / HTTP/1.1\r\nX: " + QByteArray(70000, 'a'), ParseResult::Bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testService::parseRequest(c.bytes).status, c.status);
    }

    const QByteArray type = "multipart/form-data; boundary=XyZ";
    // The line break before a boundary belongs to the boundary, not to the part. The file's body
    // is therefore "l1\nl2", with its inner line feed kept.
    const QByteArray form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"log_type\"\r\n\r\nbasic\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a_1.log\"\r\nContent-Type: "
        "text/plain\r\n\r\n"
        "l1\nl2\r\n--XyZ--\r\n";
    const auto parts = testService::parseMultipart(type, form);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2);
    EXPECT_EQ(parts->at(1).fileName, "a_1.log");
    EXPECT_EQ(parts->at(1).body, "l1\nl2");
    // The last 12 bytes are the 2 of "l2", a line break, the closing --XyZ-- and its line break (1
    // + 2 + 7 + 2). Without the closing boundary the whole form is refused, even though its first
    // part is complete.
    EXPECT_FALSE(testService::parseMultipart(type, form.left(form.size() - 12)).has_value());
    // Without a boundary parameter in the type there is nothing to split the form by.
    EXPECT_FALSE(testService::parseMultipart("multipart/form-data", form).has_value());
}

// Signs the member in before each test by asking for the member detail with the credential from
// the service's own world, so the fixture keeps no second copy of it.
class TestServiceWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        ZVUserManager::shared().clear();
        std::optional<bool> stored;
        ZVUserManager::shared().requestMemberDetail(member().value("login_credential").toString(), {},
                                                    [&](bool ok) { stored = ok; });
        // A detail request that ends in false never satisfies this, so the setup fails here and
        // the test body does not run.
        ASSERT_TRUE(waitFor([&] { return stored.has_value() && *stored; }));
    }
    void TearDown() override { ZVUserManager::shared().clear(); }
    testService::Service& service() { return ServiceEnvironment::get().service(); }
    QJsonObject member() { return service().world().value("member").toObject(); }

    // Sends one signed-in GET and returns the result object. It also demands that the service
    // noted no problem with the request, so each call checks the client's query and headers along
    // with the answer.
    QJsonObject get(const QString& path, const QJsonObject& query) {
        std::optional<ApiResponse> got;
        NetworkManager::apiRequest(HttpMethod::Get, service().apiBase() + path, query, {},
                                   ParameterEncoding::Default, [&](const ApiResponse& r) { got = r; });
        EXPECT_TRUE(waitFor([&] { return got.has_value(); }));
        const QJsonObject record = service().requests().last();
        EXPECT_TRUE(problemsOf(record).isEmpty())
            << path.toStdString() << ": " << problemsOf(record).join("; ").toStdString();
        EXPECT_TRUE(got && got->success) << path.toStdString();
        // A missing answer has been reported above; the empty object lets the caller's checks fail
        // normally.
        return got ? got->result.toObject() : QJsonObject();
    }
};

TEST_F(TestServiceWorld, AnswersFromOneWorld) {
    const QJsonObject world = service().world();
    // Relay nodes as probe targets, under the node-list key.
    const QJsonObject nodes =
        get("/api/common_bll/v1/get_all_node", {{"version", "1.4.2"}, {"crypto_method", "AES-ECB"}});
    // The node list is encrypted under a key derived from the app's response key, which the client
    // can compute without asking the service.
    const QString key = CommonTool::derivedKey(CommonTool::responseKey());
    const QJsonArray targets =
        QJsonDocument::fromJson(
            StringCCO::AES128DecryptWithKey(nodes.value("node_list").toString(), key)->toUtf8())
            .array();
    ASSERT_EQ(targets.size(), world.value("nodes").toArray().size());
    EXPECT_EQ(targets.at(0).toObject().value("ip").toString(), "198.51.100.11");

    // The multi-link zone's details name its split-flow flag, whose rules decrypt.
    const QJsonObject detail = get("/api/common_bll/v1/9001/mac_acct_detail", {{"zone_id", 12}});
    EXPECT_EQ(detail.value("split_flow_flag").toString(), "skyward-jp");
    EXPECT_TRUE(detail.value("custom_config").toObject().value("zvproxy_game_config").isObject());
    // The flag and the zone number found in the details are what the rules are asked for with, in
    // the order the app needs them.
    const QJsonObject split =
        get("/api/common_bll/v1/mac_split_flow",
            {{"client_type", 60}, {"game_id", 9001}, {"split_flow_flag", "skyward-jp"}});
    EXPECT_EQ(split.value("status").toInt(), 0);
    // The rules have a key of their own, taken from the world, and are read with the variant that
    // expects no padding.
    const QString splitKey = world.value("keys").toObject().value("splitFlowKey").toString();
    const QJsonObject rules =
        QJsonDocument::fromJson(
            StringCCO::AES128DecryptNoPaddingKey(split.value("split_flow").toString(), splitKey)->toUtf8())
            .object();
    EXPECT_EQ(rules, world.value("splitFlow").toObject().value("skyward-jp").toObject());
    // Status 1 is part of a successful answer, not an error: the request still has to pass the
    // checks in get().
    EXPECT_EQ(get("/api/common_bll/v1/mac_split_flow",
                  {{"client_type", 60}, {"game_id", 9002}, {"split_flow_flag", ""}})
                  .value("status")
                  .toInt(),
              1);

    // The version on offer, the service clock.
    const QJsonObject version = get(
        "/api/common_bll/v2/client/client_version",
        {{"client_type", "MAC"}, {"app_version", "1.4.2"}, {"build_version", 0}, {"channel_id", "testbed"}});
    EXPECT_EQ(version.value("id").toInt(), 77);
    // The timestamp is in seconds, so the local milliseconds are divided by 1000. The service's
    // clock runs two minutes ahead, and the tolerance of 30 s takes in the time the request needs.
    const double offset = get("/api/common_bll/v1/external/ntp_time", {}).value("timestamp").toDouble() -
                          QDateTime::currentMSecsSinceEpoch() / 1000.0;
    EXPECT_NEAR(offset, 120, 30);

    // A request the service does not expect is logged with what was wrong.
    std::optional<ApiResponse> bad;
    // Sent without get(), which would fail the test over the very problems expected here. MAC in
    // capitals is right for the version request above but wrong for this one, and crypto_method is
    // left out.
    NetworkManager::apiRequest(HttpMethod::Get, service().apiBase() + "/api/common_bll/v1/client/config",
                               QJsonObject{{"client_type", "MAC"}}, {}, ParameterEncoding::Default,
                               [&](const ApiResponse& r) { bad = r; });
    ASSERT_TRUE(waitFor([&] { return bad.has_value(); }));
    EXPECT_EQ(bad->error->code, 400);
    const QStringList problems = problemsOf(service().requests().last());
    EXPECT_TRUE(problems.contains("query client_type=MAC, not mac")) << problems.join("; ").toStdString();
    EXPECT_TRUE(problems.contains("query lacks crypto_method")) << problems.join("; ").toStdString();
}

}  // namespace
