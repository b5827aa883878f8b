/*
 * Drives the daemon's state keeper by hand and reads back what it reports. Tests call ZVManager
 * from both sides: start, stop and quit requests, and the client... calls by which an engine
 * reports. Fakes stand for the engine, the network and the network watch, while records go through
 * a real MessageChannel in a private directory. Outcomes that ZVManager puts off run on the
 * DelayedQueue, so a test has to wait for the queue to be idle before it reads them. The last two
 * tests check secret masking alone, on parsed documents and on free text.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/bridge/secretMask.h"
#include "daemon/bridge/zvManager.h"

namespace zvproxy {
namespace {

// Records what the state keeper asks of the engine side.
class RecordingAdapter : public EngineAdapter {
  public:
    // The document is kept behind the call's name, so a test can check both the order of calls and
    // the exact text the engine was given.
    void connectWithConfig(const std::string& start) override { calls.push_back("connect:" + start); }
    void disconnect() override { calls.push_back("disconnect"); }
    void deInitial() override { calls.push_back("deInitial"); }
    bool startCn2WithConfig(const std::string& divert) override {
        // Documents go to their own list and calls gets the bare word, so counting hand-offs does
        // not depend on what else was called.
        diverts.push_back(divert);
        calls.push_back("divert");
        return divertAnswer;
    }
    std::string getVpnGw4Address() override { return "10.10.10.1"; }
    bool engineRunning() override { return running; }
    // Plays an engine that ends during the wait: running drops to false, so a later quit finds no
    // run. No "IDLE" is reported from here.
    bool waitEngineIdle(std::chrono::milliseconds) override {
        running = false;
        return true;
    }
    std::vector<std::string> calls;
    std::vector<std::string> diverts;
    bool divertAnswer = true;
    bool running = false;
};

// Tests change ip and dns between calls to find out at which moment the manager reads the network.
class FixedNetwork : public NetworkQueries {
  public:
    std::string getLocalIp() override { return ip; }
    std::vector<std::string> getAllSystemDns() override { return dns; }
    std::string ip = "192.168.1.20";
    std::vector<std::string> dns = {"192.168.1.1", "10.0.0.53"};
};

class CountingWatch : public NetworkWatch {
  public:
    // The callback is dropped, so no network change ever reaches the manager from this fake; just
    // the number of starts and stops counts.
    void start(std::function<void(int)>) override { ++starts; }
    void stop() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

class ZVManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zvmanagerXXXXXX";
        root = mkdtemp(pattern);
        channel = std::make_unique<MessageChannel>(root + "/messages", "");
        // The manager works through plain pointers to these parts, so the fixture owns them and
        // declares them before manager, which is then destroyed first.
        manager = std::make_unique<ZVManager>(ZVManager::Parts{channel.get(), &adapter, &network, &queue,
                                                               &watch, std::chrono::milliseconds(1)});
    }
    void TearDown() override {
        // Delayed work writes to the channel, and members are destroyed in reverse order: manager
        // and channel go before queue. Stopping the queue here keeps its worker from running such
        // work on destroyed objects.
        queue.stop();
        std::filesystem::remove_all(root);
    }

    rapidjson::Document status() {
        rapidjson::Document doc;
        auto text = channel->read(kAccStatusChangeMessageNotification);
        if (text) {
            doc.Parse(text->c_str());
        }
        return doc;
    }
    std::string statusText() { return channel->read(kAccStatusChangeMessageNotification).value_or("<none>"); }

    std::string root;
    RecordingAdapter adapter;
    FixedNetwork network;
    CountingWatch watch;
    DelayedQueue queue;
    std::unique_ptr<MessageChannel> channel;
    std::unique_ptr<ZVManager> manager;
};

// A request writes a record with a status alone; eventName joins it once the engine reports an
// event. The status here goes 3 on the start, 4 on the stop and 2 on "IDLE".
TEST_F(ZVManagerTest, StartAndStopRequestsWriteBareRecords) {
    channel->write(kAccLogMessageNotification, "\"old line\"");
    adapter.running = true;  // the run stays on its thread until "IDLE"
    manager->connectWithConfig(R"({"client":{"password":"p1"}})", R"({"divert":{}})");
    EXPECT_EQ(statusText(), R"({"status":3})");
    EXPECT_FALSE(channel->read(kAccLogMessageNotification)) << "a start clears earlier messages";
    EXPECT_EQ(manager->accStatus(), 3);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0], R"(connect:{"client":{"password":"p1"}})")
        << "the engine gets the real password";

    manager->disconnect();
    EXPECT_EQ(statusText(), R"({"status":4})");
    EXPECT_EQ(adapter.calls.back(), "disconnect");
    // Only this report finishes the stop: the record leaves 4 and the engine is released with
    // deInitial, in that round and not at the request.
    manager->clientEvent(0, "IDLE", 0, "");
    EXPECT_EQ(statusText(), R"({"status":2,"eventName":"IDLE"})");
    EXPECT_EQ(adapter.calls.back(), "deInitial");
    EXPECT_FALSE(manager->getCn2ConfigDict()) << "a stop drops the divert document";
}

// event status -> accStatus, record and engine side effect.
TEST_F(ZVManagerTest, StateTable) {
    // code and message enter the record only where the event brings them: "CONNECTING" has
    // neither, 201010 adds code, and "FORCE_OFFLINE" adds both.
    struct Case {
        int status;
        const char* name;
        int64_t code;
        const char* message;
        int accStatus;
        const char* record;
        const char* lastCall;
    };
    // The rows run in this order against one manager, and lastCall is the latest call so far, not
    // necessarily one the row caused. "PAUSE" expects "divert" because that call is left from the
    // rows before it, so moving a row can change what its neighbours must expect.
    const Case cases[] = {
        {1, "CONNECTING", 0, "", 3, R"({"status":3,"eventName":"CONNECTING"})", "connect"},
        {2, "AUTHING", 0, "", 3, R"({"status":3,"eventName":"AUTHING"})", "connect"},
        {4, "CONNECTED", 0, "", 1, R"({"status":1,"eventName":"CONNECTED"})", "divert"},
        {22, "AUTH_SUCCESS", 0, "", 1, R"({"status":1,"eventName":"AUTH_SUCCESS"})", "divert"},
        {5, "PAUSE", 0, "", 2, R"({"status":2,"eventName":"PAUSE"})", "divert"},
        {9, "FORCE_OFFLINE", 303010, "force offline", 2,
         R"({"status":2,"eventName":"FORCE_OFFLINE","code":303010,"message":"force offline"})", "disconnect"},
        {13, "CONFIG_VPN_FAILED", 201010, "", 2,
         R"({"status":2,"eventName":"CONFIG_VPN_FAILED","code":201010})", "disconnect"},
        {20, "DISCONNECTED", 302005, "", 2, R"({"status":2,"eventName":"DISCONNECTED","code":302005})",
         "disconnect"},
        {0, "IDLE", 0, "", 2, R"({"status":2,"eventName":"IDLE"})", "deInitial"},
    };
    manager->connectWithConfig("{}", R"({"divert":{"apiVersion":1}})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->clientEvent(c.status, c.name, c.code, c.message);
        EXPECT_EQ(manager->accStatus(), c.accStatus);
        EXPECT_EQ(manager->eventName(), c.name);
        EXPECT_EQ(statusText(), c.record);
        // Compares just the beginning, since a connect entry carries its document: "connect:{}"
        // cut to 7 characters is "connect", while "disconnect" cut to 7 is "disconn" and does not
        // match.
        EXPECT_EQ(adapter.calls.back().substr(0, std::string(c.lastCall).size()), c.lastCall);
    }
    // Two rows reach status 1, yet the watch may start only once. Several rows end in status 2, so
    // stops has just a lower bound.
    EXPECT_EQ(watch.starts, 1);
    EXPECT_GE(watch.stops, 1);
}

TEST_F(ZVManagerTest, RepeatedEventWritesOneRecordButHandsDivertAgain) {
    manager->connectWithConfig("{}", R"({"divert":{"apiVersion":1}})");
    manager->clientEvent(4, "CONNECTED", 0, "");
    // Emptied so that whatever is read below was written by the second event.
    channel->clear();
    manager->clientEvent(4, "CONNECTED", 0, "");
    EXPECT_FALSE(channel->read(kAccStatusChangeMessageNotification)) << "same name: no new record";
    EXPECT_EQ(adapter.diverts.size(), 2u);
    EXPECT_TRUE(channel->read(kAccConfigParamsNotification)) << "each hand-off writes cn2Params";
}

TEST_F(ZVManagerTest, DivertDocumentIsCompletedWithLocal) {
    struct Case {
        std::string ip;
        std::vector<std::string> dns;
        const char* servers;
        const char* first;
    };
    const Case cases[] = {
        {"192.168.1.20",
         {"192.168.1.1", "10.0.0.53", "192.168.1.1"},
         R"(["192.168.1.1","10.0.0.53","192.168.1.1"])",
         "192.168.1.1"},
        {"0.0.0.0", {}, R"(["0.0.0.0"])", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        network.ip = c.ip;
        network.dns = c.dns;
        // The incoming "local" is a string and has to come out as an object: the manager puts its
        // own value there whatever the app sent, and leaves "divert" in place.
        manager->connectWithConfig("{}", R"({"divert":{"dns":[]},"local":"replaced"})");
        manager->clientEvent(4, "CONNECTED", 0, "");
        ASSERT_FALSE(adapter.diverts.empty());
        rapidjson::Document doc;
        doc.Parse(adapter.diverts.back().c_str());
        ASSERT_TRUE(doc.IsObject());
        ASSERT_TRUE(doc["local"].IsObject());
        const auto& server = doc["local"]["server"];
        EXPECT_EQ(std::string(server["localaddress"].GetString()), c.ip);
        EXPECT_EQ(server["mark"].GetInt(), 0);
        EXPECT_EQ(jsonText(server["localdnsservers"], false), c.servers);
        EXPECT_EQ(std::string(server["localdnsserver"].GetString()), c.first);
        EXPECT_TRUE(doc["divert"].IsObject());
        manager->clientEvent(0, "IDLE", 0, "");
    }
}

// The document carries the network as it was when the start was requested:
// by "CONNECTED" the engine has pointed the resolver at its own server.
TEST_F(ZVManagerTest, DivertDocumentCarriesTheNetworkOfTheStart) {
    network.ip = "192.168.1.20";
    network.dns = {"192.168.1.1"};
    manager->connectWithConfig("{}", R"({"divert":{}})");
    network.ip = "10.10.10.2";
    network.dns = {"8.8.8.8"};
    for (int round = 0; round < 2; ++round) {  // a reconnection hands it over again
        manager->clientEvent(4, "CONNECTED", 0, "");
        ASSERT_EQ(adapter.diverts.size(), static_cast<size_t>(round + 1));
        rapidjson::Document doc;
        doc.Parse(adapter.diverts.back().c_str());
        ASSERT_TRUE(doc.IsObject());
        const auto& server = doc["local"]["server"];
        EXPECT_EQ(std::string(server["localaddress"].GetString()), "192.168.1.20");
        EXPECT_EQ(jsonText(server["localdnsservers"], false), R"(["192.168.1.1"])");
        EXPECT_EQ(std::string(server["localdnsserver"].GetString()), "192.168.1.1");
    }
    manager->disconnect();
    manager->clientEvent(0, "IDLE", 0, "");
    // A later start reads the network afresh.
    network.ip = "192.168.7.7";
    network.dns = {"192.168.7.1"};
    manager->connectWithConfig("{}", R"({"divert":{}})");
    manager->clientEvent(4, "CONNECTED", 0, "");
    EXPECT_NE(adapter.diverts.back().find("192.168.7.7"), std::string::npos);
}

// A stop always ends in "off": by the engine's "IDLE", or, when no run will
// report one (it never ran, or it ended after a failure or a time-out without
// one), by the daemon itself once no run is left.
TEST_F(ZVManagerTest, StopEndsOffWhenNoRunAnswersIt) {
    const std::string off = R"({"status":2,"eventName":"IDLE"})";
    // No engine ever ran.
    manager->disconnect();
    // The fake has no run, so the stop settles inside the call, with no event fed in. The record
    // is the same as after a real "IDLE".
    EXPECT_EQ(statusText(), off);
    EXPECT_EQ(manager->accStatus(), 2);

    // The run ended on a time-out before the stop: its stop report came and
    // went, the engine has ended.
    manager->connectWithConfig("{}", "{}");
    manager->clientEvent(17, "CONNECTED_TIMEOUT", 202012, "");
    // The time-out itself is no "IDLE", so the end of the run is reported separately, before the
    // stop is asked for.
    manager->clientEngineEnded();
    manager->disconnect();
    EXPECT_EQ(statusText(), off);

    // The stop reaches a run that then ends without "IDLE" (a failure).
    manager->connectWithConfig("{}", "{}");
    // Set after the start, because the fake does not change it on connect. With a run present the
    // stop has to stay at 4 and wait.
    adapter.running = true;
    manager->disconnect();
    EXPECT_EQ(statusText(), R"({"status":4})") << "the run is still on its thread";
    // Cleared before the end is reported, so that the engine already looks finished when the
    // manager hears of it. The pending stop then turns 4 into 2.
    adapter.running = false;
    manager->clientEngineEnded();
    EXPECT_EQ(statusText(), off);

    // A normal stop: "IDLE" ends it, and the run's end adds nothing.
    manager->connectWithConfig("{}", "{}");
    adapter.running = true;
    manager->clientEvent(4, "CONNECTED", 0, "");
    manager->disconnect();
    manager->clientEvent(0, "IDLE", 0, "");
    // Removes the "IDLE" record, so a second one written by clientEngineEnded() would show.
    channel->clear();
    adapter.running = false;
    manager->clientEngineEnded();
    EXPECT_FALSE(channel->read(kAccStatusChangeMessageNotification)) << "no second record";
    EXPECT_EQ(manager->accStatus(), 2);

    // A run that ends while a new start is connecting leaves it alone.
    manager->connectWithConfig("{}", "{}");
    // No stop is pending here, so the end of an earlier run must not turn the new start's 3 into
    // 2.
    manager->clientEngineEnded();
    EXPECT_EQ(statusText(), R"({"status":3})");
}

TEST_F(ZVManagerTest, DivertOutcomeIsLoggedLater) {
    // This text does not parse as a JSON object, so there is nothing to hand over: the engine is
    // not asked, and the log says that there is no divert configuration.
    manager->connectWithConfig("{}", "not a dictionary");
    manager->clientEvent(4, "CONNECTED", 0, "");
    // The outcome is logged from the queue after clientEvent() has returned; reading without this
    // wait would race with the worker.
    ASSERT_TRUE(queue.waitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(channel->read(kAccLogMessageNotification).value_or(""), "\"没有分流配置文件\"");
    EXPECT_TRUE(adapter.diverts.empty());

    // Now the document is usable and the engine itself refuses it, which gives the other message:
    // starting the divert failed.
    adapter.divertAnswer = false;
    manager->connectWithConfig("{}", "{}");
    manager->clientEvent(4, "CONNECTED", 0, "");
    ASSERT_TRUE(queue.waitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(channel->read(kAccLogMessageNotification).value_or(""), "\"开启分流失败\"");
}

TEST_F(ZVManagerTest, PasswordsNeverLeaveMasked) {
    // One password sits directly under "divert" and one inside an array, so masking has to go
    // through both objects and arrays.
    manager->connectWithConfig("{}", R"({"divert":{"password":"d1","nodes":[{"password":"d2"}]}})");
    manager->clientEvent(4, "CONNECTED", 0, "");
    auto params = channel->read(kAccConfigParamsNotification).value_or("");
    EXPECT_NE(params.find("cn2Params:"), std::string::npos);
    EXPECT_EQ(params.find("d1"), std::string::npos);
    EXPECT_EQ(params.find("d2"), std::string::npos);
    EXPECT_NE(adapter.diverts.back().find("d2"), std::string::npos) << "the engine gets the real document";

    // A log line is prose with JSON inside and cannot be parsed whole, so the secret has to be
    // found within the text.
    manager->clientLogMessage(R"(start config:{"client":{"password":"s3cret"}})");
    EXPECT_EQ(channel->read(kAccLogMessageNotification).value_or("").find("s3cret"), std::string::npos);

    // Event echoes and upload data carry no secret either, even as JSON text
    // inside a message.
    manager->clientEvent(12, "AUTH_FAILED", 203005, R"({"type":"cn2","token":"t0ken"})");
    const std::string status = channel->read(kAccStatusChangeMessageNotification).value_or("");
    EXPECT_NE(status.find("AUTH_FAILED"), std::string::npos) << status;
    EXPECT_EQ(status.find("t0ken"), std::string::npos) << status;
    manager->clientReceivedUploadData(0, R"({"key":"k3y"})", R"({"secret":"s3"})", "", true);
    const std::string upload = channel->read(kAccUploadDataNotification).value_or("");
    EXPECT_EQ(upload.find("k3y"), std::string::npos) << upload;
    EXPECT_EQ(upload.find("s3\""), std::string::npos) << upload;
}

TEST_F(ZVManagerTest, PingUploadAndLogMessages) {
    // Neither an average nor text that is not JSON may produce a record; the one check below
    // covers both calls. Only the current delay is passed on, unchanged.
    manager->clientPingData(R"({"eventName":"DELAY_DETECTION_AVERAGE","delay":3})");
    manager->clientPingData("not json");
    EXPECT_FALSE(channel->read(kAccPingResultNotification));
    manager->clientPingData(R"({"eventName":"DELAY_DETECTION_CURRENT","delay":12})");
    EXPECT_EQ(channel->read(kAccPingResultNotification).value_or(""),
              R"({"eventName":"DELAY_DETECTION_CURRENT","delay":12})");

    manager->clientReceivedUploadData(203005, "authentication failed", "10.1.1.1", "", false);
    EXPECT_EQ(channel->read(kAccUploadDataNotification).value_or(""),
              R"({"code":203005,"msg":"authentication failed","ip":"10.1.1.1","area":"","isTry":false})");

    manager->clientLogMessage("");
    EXPECT_FALSE(channel->read(kAccLogMessageNotification));
    // A log message is stored as a JSON string: quotes are put around it and the line break
    // becomes a backslash and an n, so 9 characters turn into 12.
    manager->clientLogMessage("line one\n");
    EXPECT_EQ(channel->read(kAccLogMessageNotification).value_or(""), "\"line one\\n\"");
}

TEST_F(ZVManagerTest, QuitStopsARunningEngineFirst) {
    adapter.running = true;
    EXPECT_TRUE(manager->stopEngineBeforeQuit(std::chrono::seconds(1)));
    EXPECT_EQ(adapter.calls.back(), "disconnect");
    // Stays at 4, because the fake's wait ends the run without reporting "IDLE" to the manager.
    EXPECT_EQ(statusText(), R"({"status":4})");
    adapter.calls.clear();
    EXPECT_TRUE(manager->stopEngineBeforeQuit(std::chrono::seconds(1)));
    EXPECT_TRUE(adapter.calls.empty()) << "no engine, nothing to stop";
}

// Masking by table: every value under a secret key (the product's one rule:
// password, credential, token, secret, key), at any depth, and nothing else.
TEST(SecretMask, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Names match in any letter case and as part of a longer name: "Password", "passwords" and
    // "authToken" are masked. "keyword" is kept although it begins with "key", and the word
    // "password" as a value or array item is no key. A number or a whole object under a secret key
    // becomes the same six-star string. A string that itself holds JSON is masked inside and
    // remains a string.
    const Case cases[] = {
        {R"({"password":"x"})", R"({"password":"******"})"},
        {R"({"client":{"username":"u","password":"x"}})",
         R"({"client":{"username":"u","password":"******"}})"},
        {R"({"a":[{"password":"x"},{"b":{"password":12}}]})",
         R"({"a":[{"password":"******"},{"b":{"password":"******"}}]})"},
        {R"({"password":{"nested":"x"}})", R"({"password":"******"})"},
        {R"({"Password":"x","passwords":"y","note":"password"})",
         R"({"Password":"******","passwords":"******","note":"password"})"},
        {R"({"server":{"authToken":"t","cn2_secret":"s","loginCredential":"c","keyword":"k"}})",
         R"({"server":{"authToken":"******","cn2_secret":"******","loginCredential":"******","keyword":"k"}})"},
        {R"({"message":"{\"token\":\"t\",\"code\":1}"})",
         R"({"message":"{\"token\":\"******\",\"code\":1}"})"},
        {R"(["password"])", R"(["password"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        rapidjson::Document doc;
        doc.Parse(c.in);
        // Works in place. The allocator has to be the document's own, since rapidjson values
        // depend on the allocator that holds their memory.
        maskSecrets(doc, doc.GetAllocator());
        EXPECT_EQ(jsonText(doc, false), c.out);
    }
}

TEST(SecretMask, FreeText) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Text around a secret is kept as it stands, including the spaces around the colon. An escaped
    // quote does not end a value, so x\"y is masked whole, and an object is replaced up to its own
    // closing brace, leaving "x":2 after it. A value cut off by the end of the line is masked and
    // closed with a quote. Where the quotes are escaped, those around the stars are escaped too,
    // so the outer string stays well formed. Without a colon, "password" is just a word.
    const Case cases[] = {
        {R"(start config:{"password" : "x\"y", "a":1})", R"(start config:{"password" : "******", "a":1})"},
        {R"({"password":123})", R"({"password":"******"})"},
        {R"(the "password" word)", R"(the "password" word)"},
        {"no secrets here", "no secrets here"},
        {R"({"password":")", R"({"password":"******")"},
        {R"(event {"code":1,"authToken":{"id":7,"bytes":[1,2]},"x":2})",
         R"(event {"code":1,"authToken":"******","x":2})"},
        {R"(message:"{\"secret\":\"s\"}")", R"(message:"{\"secret\":\"******\"}")"},
        {R"(raw {\"passwd\":\"p\",\"n\":1})", R"(raw {\"passwd\":\"******\",\"n\":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(maskSecretsInLine(c.in), c.out);
    }
}

}  // namespace
}  // namespace zvproxy
