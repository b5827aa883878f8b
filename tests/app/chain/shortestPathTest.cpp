// The shortest-path exchange of a multi-link zone: the encrypted measurement
// list the service gets, the choice of the main path among the decrypted
// paths, and the answers when the probe or the request failed.
#include <QJsonArray>
#include <QJsonDocument>

#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "tests/app/chain/chainTestSupport.h"

namespace {

using chainTest::ChainFixture;

// Drives ShortestPathExchange from three sides: through the fixture's fetchPaths against the test
// service, through requestShortestPath with a stub chooser and a captured callback, and through
// decodeAreaNodes on ciphertext built here. The decoding cases encrypt their JSON with the same
// key they pass to the decoder, so they need no service. A decoded result splits into one optional
// main path and a list of others; an empty main is how unusable input shows. In the failure case
// the callback's answer and the chooser's stored path are checked together.
QString encryptPaths(const char* json, const QString& key) {
    return StringCCO::AES128EncryptWithKey(QString::fromUtf8(json), key).value();
}

class ShortestPathTest : public ChainFixture {};

TEST_F(ShortestPathTest, MeasurementsGoEncryptedAndTheMainPathComesBack) {
    JXCheckNodeInfo target;
    target.ip = "10.0.0.1";
    target.delay = 35;
    const QString text = ShortestPathExchange::measurementText({target});
    EXPECT_TRUE(text.contains("\n"));  // pretty-printed
    const QJsonArray list = QJsonDocument::fromJson(text.toUtf8()).array();
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list[0].toObject().value("ip").isString());
    EXPECT_EQ(list[0].toObject().value("delay").toInteger(), 35);
    const QString cipher = StringCCO::AES128EncryptWithKey(text, ShortestPathExchange::requestKey()).value();
    // An AES block is 16 bytes, which is 32 characters in hex, so whole blocks give a length
    // divisible by 32.
    EXPECT_EQ(cipher.size() % 32, 0);

    const ZVGameInfo g = game(9001);
    const ShortestPathExchange::Paths paths = fetchPaths(g, g.zone_info[1]);
    ASSERT_TRUE(paths.main.has_value());
    EXPECT_EQ(paths.main->area, "jp");
    EXPECT_TRUE(paths.main->isMain);
    EXPECT_EQ(paths.main->ping_ip_list, QStringList({"192.0.2.20", "192.0.2.21"}));
    ASSERT_EQ(paths.main->nodes.size(), 2);
    EXPECT_EQ(paths.main->nodes[0].gameDelay, 48);
    EXPECT_EQ(paths.main->nodes[0].nodeDelay, 35);  // measured by the probe
    // Zero stands for a missing measurement here, not for a very fast node; gameDelay is kept in
    // its own field.
    EXPECT_EQ(paths.main->nodes[1].nodeDelay, 0);   // not measured
    const auto requests = service().requestsTo("/api/common_bll/v1/get_shortest_path");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(netTest::problemsOf(requests[0]).isEmpty())
        << netTest::problemsOf(requests[0]).join("; ").toStdString();
}

TEST_F(ShortestPathTest, FailuresAnswerFalseWithNoNodes) {
    auto chooser = std::make_shared<chainTest::ChooserStub>();
    chooser->chosenGame = game(9001);
    // The optional tells "not answered yet" from "answered false", which a plain bool could not.
    std::optional<bool> answer;
    // No measurements: answered at once, nothing sent.
    ShortestPathExchange::requestShortestPath({}, false,
                                              [&](bool ok, const QList<ZVNodeInfoModel>&) { answer = ok; },
                                              chooser, chooser->chosenGame->zone_info[1], {});
    // There is no wait before this check, so the callback has to run before requestShortestPath
    // returns.
    ASSERT_EQ(answer, false);
    EXPECT_TRUE(service().requestsTo("/api/common_bll/v1/get_shortest_path").isEmpty());

    // Without the reset the false of the first part would end the wait below at once, before the
    // dropped request had been answered.
    answer.reset();
    testService::Override down;
    down.kind = testService::Override::Close;
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/get_shortest_path", down);
    ShortestPathExchange::requestShortestPath({}, true,
                                              [&](bool ok, const QList<ZVNodeInfoModel>&) { answer = ok; },
                                              chooser, chooser->chosenGame->zone_info[1], {});
    ASSERT_TRUE(netTest::waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    // A failed request must leave the chooser without a main path, not just answer false.
    EXPECT_FALSE(chooser->mainZonePathInfo.has_value());
}

// A path's value is the smallest delay among its nodes. This suite needs no fixture, and
// GoogleTest does not allow TEST and TEST_F under one suite name, hence the separate name.
TEST(ShortestPathDecoding, TheSmallestNodeDelayWinsAndTiesKeepTheFirst) {
    const QString key = "0123456789abcdef";
    // Flag A is listed twice with different addresses, so the test can tell which entry supplies
    // ping_ip_list.
    ZVGameInfo game(QJsonDocument::fromJson(R"({"id": 1, "zone_extra_info": [
        {"zone_flag": "A", "ping_ip_list": ["1.1.1.1"]}, {"zone_flag": "A", "ping_ip_list": ["2.2.2.2"]}]})")
                        .object());
    // The values are A 60, B 60, C 70, the second A 99 and D 0.
    auto paths = ShortestPathExchange::decodeAreaNodes(
        encryptPaths(
            R"([{"area": "A", "nodes": [{"publicip": "a1", "delay": 80}, {"publicip": "a2", "delay": 60}]},
                         {"area": "B", "nodes": [{"publicip": "b1", "delay": 60}, {"publicip": "b2", "delay": 90}]},
                         {"area": "C", "nodes": [{"publicip": "c1", "delay": 70}]},
                         {"area": "A", "nodes": [{"publicip": "a3", "delay": 99}]},
                         {"area": "D", "nodes": []}])",
            key) +
            QString(),
        key, game, {});
    // D has no nodes and so the value 0: it is the main path, with no nodes.
    ASSERT_TRUE(paths.main.has_value());
    EXPECT_EQ(paths.main->area, "D");

    // The same list without D: A has min(80, 60) = 60 and B has 60, so the tie is decided by order
    // and A stays ahead of B.
    paths = ShortestPathExchange::decodeAreaNodes(
        encryptPaths(
            R"([{"area": "A", "nodes": [{"publicip": "a1", "delay": 80}, {"publicip": "a2", "delay": 60}]},
                         {"area": "B", "nodes": [{"publicip": "b1", "delay": 60}]},
                         {"area": "C", "nodes": [{"publicip": "c1", "delay": 70}]},
                         {"area": "A", "nodes": [{"publicip": "a3", "delay": 99}]}])",
            key),
        key, game, {});
    ASSERT_TRUE(paths.main.has_value());
    EXPECT_EQ(paths.main->area, "A");
    EXPECT_EQ(paths.main->ping_ip_list, QStringList{"2.2.2.2"});  // the later entry of a flag wins
    ASSERT_EQ(paths.others.size(), 2);                            // the second "A" path is left out
    EXPECT_EQ(paths.others[0].area, "B");
    EXPECT_EQ(paths.others[1].area, "C");
    // The game has no zone_extra_info entry for flag C; the path is still kept, just with no
    // addresses to ping.
    EXPECT_TRUE(paths.others[1].ping_ip_list.isEmpty());

    // Trailing NULs are ignored; anything undecryptable is no paths at all.
    paths = ShortestPathExchange::decodeAreaNodes(
        StringCCO::AES128EncryptWithKey(QString(R"([{"area": "A", "nodes": []}])") + QString(3, QChar(u'\0')),
                                        key)
            .value(),
        key, game, {});
    // The array has to be parsed although three NULs follow it, and its only area becomes the main
    // path even with no nodes.
    ASSERT_TRUE(paths.main.has_value());
    EXPECT_FALSE(ShortestPathExchange::decodeAreaNodes("zz", key, game, {}).main.has_value());
    // This text decrypts well but holds an object where an array of areas is expected, which
    // counts as no paths too.
    EXPECT_FALSE(
        ShortestPathExchange::decodeAreaNodes(encryptPaths("{}", key), key, game, {}).main.has_value());
}

}  // namespace
