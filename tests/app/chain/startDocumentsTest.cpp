// The two documents a start hands the daemon, built from the test service's
// replies and compared with golden documents, and every one of them run
// through the daemon's own checks (checkStartConfig, the divert and
// dedicated-line checks) in the same test.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>

#include "daemon/client/configCheck.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/startchain/accConfigBuilder.h"
#include "tests/app/chain/chainTestSupport.h"

namespace {

using chainTest::ChainFixture;

// Checks what a start sends at two levels. The fixture tests run the whole chain and pass the sent
// pair to compareWithGolden, which first replaces the values that differ per machine or run, and
// to expectDaemonAccepts, which feeds the documents as text to the daemon's checkers. The piece
// tests call AccConfigBuilder and NodePortCheck directly with small hand-made inputs, to pin down
// fallbacks and pass rules that a full run would hide. The multi-link tests must fill
// MultiLinkSelection before the chain runs, as the second line and the extra areas come from
// there.
std::string textOf(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Every number of a document must be an integer.
void expectIntegersOnly(const QJsonValue& v, const QString& where) {
    // Qt reports each JSON number as a double, and toInteger gives 0 for one that is not whole. So
    // 2.5 is compared with 0 and fails, while 3.0 equals 3 and passes.
    if (v.isDouble()) {
        EXPECT_EQ(v.toDouble(), static_cast<double>(v.toInteger())) << where.toStdString();
    } else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            // The path grows with the depth, for example start.client.eventId, so a failure names
            // the exact field.
            expectIntegersOnly(it.value(), where + "." + it.key());
        }
    } else if (v.isArray()) {
        const QJsonArray a = v.toArray();
        for (qsizetype i = 0; i < a.size(); ++i) {
            expectIntegersOnly(a[i], where + "[" + QString::number(i) + "]");
        }
    }
}

// The machine's identity and the random event id differ per run.
QJsonObject normalised(QJsonObject start) {
    QJsonObject client = start.value("client").toObject();
    const qint64 eventId = client.value("eventId").toInteger();
    // The real values are checked here because the golden comparison sees just the placeholders
    // put in below.
    EXPECT_GE(eventId, 1);
    EXPECT_LE(eventId, 1000);
    EXPECT_EQ(client.value("sn").toString(), CommonTool::platformUUID().value_or(CommonTool::deviceCode()));
    EXPECT_FALSE(client.value("sn").toString().isEmpty());
    client.insert("eventId", 1);
    client.insert("sn", "<sn>");
    // client is a copy, so without putting it back the placeholders would be lost.
    start.insert("client", client);
    return start;
}

// Compares parsed objects, so key order and layout of the golden file do not matter. The ASSERTs
// leave this helper but not the calling test, which goes on to its next check.
void compareWithGolden(const QString& name, const QJsonObject& start, const QJsonObject& divert) {
    const QJsonObject both{{"start", normalised(start)}, {"divert", divert}};
    const QString path = QStringLiteral(CHAIN_GOLDEN_DIR) + "/" + name + ".json";
    // With this variable set the golden file is rewritten from the current output and then read
    // back, so the comparison shows nothing about correctness in that run.
    if (qEnvironmentVariableIsSet("CHAIN_WRITE_GOLDEN")) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The file object ends with this block, which flushes and closes it before the same path
        // is opened for reading.
        out.write(QJsonDocument(both).toJson(QJsonDocument::Indented));
    }
    QFile in(path);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << path.toStdString();
    const QJsonObject golden = QJsonDocument::fromJson(in.readAll()).object();
    EXPECT_EQ(both, golden) << "built:\n" << QJsonDocument(both).toJson().toStdString();
}

// Both divert checks get the same complete document, since the rules and the dedicated-line block
// travel together in it.
void expectDaemonAccepts(const QJsonObject& start, const QJsonObject& divert) {
    expectIntegersOnly(start, "start");
    expectIntegersOnly(divert, "divert");
    EXPECT_TRUE(zvproxy::checkStartConfig(textOf(start))) << textOf(start);
    EXPECT_TRUE(zvproxy::checkVpnDivertConfig(textOf(divert))) << textOf(divert);
    EXPECT_TRUE(zvproxy::checkCn2DivertConfig(textOf(divert), true)) << textOf(divert);
}

class StartDocumentsTest : public ChainFixture {};

TEST_F(StartDocumentsTest, SingleNodeOfASecondLevelZone) {
    const ZVGameInfo g = game(9001);
    GameZoneInfo zone = g.zone_info[0];
    zone.selectSecondIndex = 1;  // Europe East, acct 112
    m_chain->setSelection(g, zone, node(102));
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(m_daemon->sent.size(), 1);
    const auto& [start, divert] = m_daemon->sent.first();
    compareWithGolden("singleNode", start, divert);
    expectDaemonAccepts(start, divert);
    // A single-node zone is validated once with the service; the multi-link start below makes no
    // such request.
    EXPECT_EQ(service().requestsTo("/api/common_bll/v1/validate_last_acct").size(), 1);
}

TEST_F(StartDocumentsTest, MultiLinkZoneKeepsOnlyTheLinesThatAnswered) {
    const ZVGameInfo g = game(9001);
    const GameZoneInfo zone = g.zone_info[1];
    const ShortestPathExchange::Paths paths = fetchPaths(g, zone);
    ASSERT_TRUE(paths.main.has_value());
    ASSERT_EQ(paths.main->nodes.size(), 2);
    // The chain is handed just line one through setSelection; line two and the main path are read
    // from the shared selection.
    MultiLinkSelection::shared().selectedSecondNode = paths.main->nodes[1];
    MultiLinkSelection::shared().selectedMainZonePath = paths.main;
    // Line one answers on every port; line two's UDP port is closed.
    m_chain->portCheck().setProber(chainTest::tableProber(
        {"203.0.113.21:2080", "203.0.113.21:9999", "203.0.113.22:3080", "192.0.2.20", "192.0.2.21"},
        {{"192.0.2.20", 35}, {"192.0.2.21", 20}}));
    m_chain->setSelection(g, zone, paths.main->nodes[0]);
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(m_daemon->sent.size(), 1);
    const auto& [start, divert] = m_daemon->sent.first();
    compareWithGolden("multiLink", start, divert);
    expectDaemonAccepts(start, divert);
    EXPECT_TRUE(service().requestsTo("/api/common_bll/v1/validate_last_acct").isEmpty());
    // The two ping addresses answer with 35 and 20, and the smaller value is kept on the path.
    EXPECT_EQ(MultiLinkSelection::shared().selectedMainZonePath->uploadDelay, 20);
    // 48 is the gameDelay of line one, the line that passed.
    EXPECT_EQ(DataUploadManager::shared().lowestDelay, 48);
}

TEST_F(StartDocumentsTest, MultiAreaZoneCarriesTheAdditionalAreas) {
    const ZVGameInfo g = game(9001);
    const GameZoneInfo zone = g.zone_info[1];
    const ShortestPathExchange::Paths paths = fetchPaths(g, zone);
    ASSERT_TRUE(paths.main.has_value());
    ASSERT_EQ(paths.others.size(), 1);
    EXPECT_EQ(paths.others[0].area, "jp-2");
    EXPECT_EQ(paths.others[0].ping_ip_list, QStringList{"192.0.2.30"});
    MultiLinkSelection::shared().selectedSecondNode = paths.main->nodes[1];
    MultiLinkSelection::shared().selectedMainZonePath = paths.main;
    MultiLinkSelection::shared().selectedMultiZonePaths = paths.others;
    // Line one fails, line two answers: the main area goes on with line two.
    m_chain->portCheck().setProber(
        chainTest::tableProber({"203.0.113.22:3080", "203.0.113.22:8888", "192.0.2.30"}));
    // Line one is still the selected node although the prober has no entry for it; the chain
    // itself has to move on to line two.
    m_chain->setSelection(g, zone, paths.main->nodes[0]);
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(m_daemon->sent.size(), 1);
    const auto& [start, divert] = m_daemon->sent.first();
    compareWithGolden("multiArea", start, divert);
    expectDaemonAccepts(start, divert);
    EXPECT_EQ(DataUploadManager::shared().lowestDelay, 48);  // the smaller of both lines' delays
    // Delays of additional areas are kept apart by area name and do not enter lowestDelay.
    EXPECT_EQ(DataUploadManager::shared().gameDelyForSubTunnel->value("jp-2"), 61);
}

TEST(StartDocumentPieces, ClientBlockFollowsTheMemberAndTheSelectedZone) {
    // A zone with account 1 and two second-level zones, 2 and 3, so the resulting serverid shows
    // which one was picked.
    GameZoneInfo zone(QJsonDocument::fromJson(R"({"acct_id": 1, "zoneFlag": "top", "second_zone": [
        {"acct_id": 2, "zoneFlag": "a"}, {"acct_id": 3, "zoneFlag": "b"}]})")
                          .object());
    // The second field is the optional password; the empty optional must lead to a missing key,
    // not to an empty string.
    AccConfigBuilder::ClientIdentity who{"alice", std::nullopt, "SN-1", "1.4.2"};
    zone.selectSecondIndex = 1;
    QJsonObject client = AccConfigBuilder::clientBlock(who, zone, 5);
    EXPECT_FALSE(client.contains("password"));  // unknown: left out
    EXPECT_EQ(client.value("serverid").toInteger(), 3);
    EXPECT_EQ(client.value("select_zone_flag").toString(), "b");
    zone.selectSecondIndex = 7;  // beyond the list: the zone itself
    client = AccConfigBuilder::clientBlock(who, zone, 5);
    EXPECT_EQ(client.value("serverid").toInteger(), 1);
    // Without a zone the block is still complete: the account becomes 0 and the flag an empty
    // text.
    client = AccConfigBuilder::clientBlock(AccConfigBuilder::ClientIdentity{"", QString("pw"), "SN", "1"},
                                           std::nullopt, 5);
    EXPECT_EQ(client.value("serverid").toInteger(), 0);
    EXPECT_EQ(client.value("select_zone_flag").toString(), "");
    EXPECT_EQ(client.value("password").toString(), "pw");
    // The id is random, so one draw proves little; 2000 draws over a range of 1000 make a wrong
    // bound likely to show.
    for (int i = 0; i < 2000; ++i) {
        const qint64 id = AccConfigBuilder::makeEventId();
        ASSERT_TRUE(id >= 1 && id <= 1000) << id;
    }
}

// A confuse value that is text is replaced by the number 7, a number is kept, and a missing one is
// not added. Other fields such as mtu pass through unchanged.
TEST(StartDocumentPieces, GameConfigConfuseTextBecomesSeven) {
    struct Case {
        const char* config;
        const char* expected;
    } cases[] = {
        {R"({"confuse": "abc", "mtu": 1400})", R"({"confuse": 7, "mtu": 1400})"},
        {R"({"confuse": 3})", R"({"confuse": 3})"},
        {R"({})", R"({})"},
    };
    for (const Case& c : cases) {
        ZVAccDetailInfo detail(
            QJsonObject{{"custom_config",
                         QJsonObject{{"zvproxy_game_config", QJsonDocument::fromJson(c.config).object()}}}});
        const QJsonObject profile = AccConfigBuilder::customProfile(detail, "eu");
        EXPECT_EQ(profile.value("zvproxy_game_config").toObject(),
                  QJsonDocument::fromJson(c.expected).object())
            << c.config;
        // The area comes from the second argument and is set even when the detail reply has no
        // zvproxy_config.
        EXPECT_EQ(profile.value("zvproxy_config").toObject(), QJsonObject({{"game_area", "eu"}}));
    }
}

TEST(StartDocumentPieces, SplitFlowFlagFallsBackToTheDetailReply) {
    // The entry for account 5 exists but its flag is empty, which must count as no flag; the entry
    // for account 0 serves the case without a zone.
    ZVGameInfo game(QJsonDocument::fromJson(R"({"id": 1, "zone_info": [{"acct_id": 5}],
        "zone_extra_info": [{"acct_id": 5, "split_flow_flag": ""}, {"acct_id": 0, "split_flow_flag": "none-set"}]})")
                        .object());
    ZVAccDetailInfo detail(QJsonObject{{"split_flow_flag", "from-detail"}});
    EXPECT_EQ(AccConfigBuilder::splitFlowFlag(game, game.zone_info[0], detail), "from-detail");
    // No zone is looked up as account 0, whose entry has a flag, so the detail reply is not used.
    EXPECT_EQ(AccConfigBuilder::splitFlowFlag(game, std::nullopt, detail), "none-set");
}

TEST(StartDocumentPieces, LineSetsOfOneAndTwoLines) {
    // Builds a node whose path has a foreign hop first and its own address second, so a test can
    // see whether the order changes. The hop has no UDP ports.
    auto makeNode = [](const char* ip, qint64 delay) {
        ZVNodeInfoModel n;
        n.publicip = ip;
        n.gameDelay = delay;
        JXNodePathInfo own;
        own.ip = ip;
        own.tcp_port = {2080};
        own.udp_port = {9999};
        own.desDelay = 10;
        JXNodePathInfo hop;
        hop.ip = "198.18.0.9";
        hop.tcp_port = {7000};
        hop.desDelay = 7;
        n.path = {hop, own};
        return n;
    };
    // Imitates a finished port check: it copies the node's own path, which makeNode puts at index
    // 1, and records the ports that answered.
    auto checked = [](const ZVNodeInfoModel& n, QList<qint64> tcp, QList<qint64> udp) {
        JXNodePathInfo p = n.path[1];
        p.checkedTcp = tcp;
        p.checkedUdp = udp;
        return p;
    };
    const ZVNodeInfoModel one = makeNode("203.0.113.1", 80);
    const ZVNodeInfoModel two = makeNode("203.0.113.2", 60);

    // One line that passed: its entry, the checked path first.
    auto set = AccConfigBuilder::buildLineSet(one, checked(one, {2080}, {9999}), std::nullopt, std::nullopt);
    ASSERT_TRUE(set.passed);
    ASSERT_EQ(set.entries.size(), 1);
    const QJsonObject entry = set.entries[0].toObject();
    EXPECT_EQ(entry.value("port").toInteger(), 2080);
    // The node's own path was second in the input; it has to come first in the entry, with the hop
    // behind it.
    EXPECT_EQ(entry.value("path").toArray()[0].toObject().value("ip").toString(), "203.0.113.1");
    EXPECT_EQ(entry.value("path").toArray()[1].toObject().value("tcp_port").toArray(), QJsonArray({7000}));
    // The reported delay is the sum over the path, 10 for the node itself plus 7 for the hop, and
    // is separate from the line's gameDelay of 80 below.
    EXPECT_EQ(set.reports[0].toObject().value("game_delay").toInteger(), 17);
    EXPECT_EQ(set.delay, 80);

    // TCP without UDP never passes; a single failed line leaves no entries.
    set = AccConfigBuilder::buildLineSet(one, checked(one, {2080}, {}), std::nullopt, std::nullopt);
    // For a single line passed stays true even though nothing is usable, so a caller has to look
    // at the entries as well.
    EXPECT_TRUE(set.passed);
    EXPECT_TRUE(set.entries.isEmpty());

    // Line one fails, line two passes: line two only, the smaller delay.
    set = AccConfigBuilder::buildLineSet(one, checked(one, {}, {9999}), two, checked(two, {2080}, {9999}));
    ASSERT_TRUE(set.passed);
    ASSERT_EQ(set.entries.size(), 1);
    EXPECT_EQ(set.entries[0].toObject().value("server").toString(), "203.0.113.2");
    // The delays are 80 and 60, and the smaller belongs to the line that passed.
    EXPECT_EQ(set.delay, 60);

    // Both fail: refused.
    set = AccConfigBuilder::buildLineSet(one, checked(one, {}, {}), two, checked(two, {2080}, {}));
    // With two lines, unlike with one, a total failure clears passed.
    EXPECT_FALSE(set.passed);

    // The main area needs a line that answered: a failed single line, or a
    // node without its own path, is refused there (an additional area passes).
    NodePortCheck::Record main;
    main.node = one;
    // TCP answered but UDP did not, so the line set of this record is empty.
    main.checkedPath = std::make_shared<JXNodePathInfo>(checked(one, {2080}, {}));
    main.isMain = true;
    NodePortCheck::Record area;
    // This record gets no checkedPath and is not marked as main, which makes it an additional area
    // without a usable line.
    area.node = two;
    area.area = "jp-2";
    EXPECT_FALSE(NodePortCheck::evaluatePortChecks({main, area}).passed);
    main.checkedPath.reset();
    EXPECT_FALSE(NodePortCheck::evaluatePortChecks({main}).passed);
    main.checkedPath = std::make_shared<JXNodePathInfo>(checked(one, {2080}, {9999}));
    const NodePortCheck::Outcome outcome = NodePortCheck::evaluatePortChecks({main, area});
    EXPECT_TRUE(outcome.passed);
    // The area without a usable line is still listed, with an empty multiLink array; the main area
    // does not appear in this list.
    EXPECT_EQ(outcome.multiZoneLinkInfo,
              QJsonArray({QJsonObject{{"multiLink", QJsonArray()}, {"area", "jp-2"}}}));
}

TEST(DivertDocumentPieces, SplitFlowRulesDecryptOrGiveAnEmptyObject) {
    // 16 characters, the length of an AES-128 key; the wrong key below is as long, so its failure
    // comes from its content and not its size.
    const QString key = "SplitFlowTest-16";
    auto encrypt = [&](const QString& plain) {
        return StringCCO::AES128EncryptNoPaddingkey(plain, key).value();
    };
    EXPECT_EQ(AccConfigBuilder::decodeDivertConfig(encrypt(R"({"apiVersion":"2"})"), key),
              QJsonObject({{"apiVersion", "2"}}));
    // Decrypts to valid JSON, but to an array; the caller gets an empty object, just as for broken
    // input.
    EXPECT_EQ(AccConfigBuilder::decodeDivertConfig(encrypt("[1,2]"), key), QJsonObject());
    EXPECT_EQ(AccConfigBuilder::decodeDivertConfig("", key), QJsonObject());
    // This text fails as base64, whereas the next one decodes to the bytes ABC and fails at the
    // block length.
    EXPECT_EQ(AccConfigBuilder::decodeDivertConfig("not base64!", key), QJsonObject());
    EXPECT_EQ(AccConfigBuilder::decodeDivertConfig("QUJD", key), QJsonObject());  // 3 bytes: not a block
    EXPECT_EQ(AccConfigBuilder::decodeDivertConfig(encrypt("{}"), "wrong-key-000016"), QJsonObject());
}

TEST(DivertDocumentPieces, LogEchoMasksEveryPassword) {
    // One password sits in an object and one inside an array, so masking has to descend into both.
    const QJsonObject start{{"client", QJsonObject{{"username", "alice"}, {"password", "secret"}}},
                            {"multiLink", QJsonArray{QJsonObject{{"password", "deep"}}}}};
    const QJsonObject divert{
        {"cn2", QJsonObject{{"server", QJsonObject{{"password", "246801"}, {"username", "u"}}}}}};
    // Both documents are joined into one text, so a plain search finds a leaked value at whatever
    // depth it sits.
    const QString echo =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"start", AccConfigBuilder::maskedForLog(start)},
                                                    {"divert", AccConfigBuilder::maskedForLog(divert)}})
                              .toJson(QJsonDocument::Compact));
    EXPECT_FALSE(echo.contains("secret"));
    EXPECT_FALSE(echo.contains("deep"));
    EXPECT_FALSE(echo.contains("246801"));
    // Shows that masking is limited: the user name must stay readable in the log.
    EXPECT_TRUE(echo.contains("alice"));
}

}  // namespace
