/*
 * Runs a real socks5Client against fakes and checks what it does from start to stop. The fixture's
 * factories hand the engine fake sessions, a fake data plane and a fake packet input, which note
 * their requests in one shared journal, while events and log lines go to collectors of their own.
 * start blocks for the whole run, so the tests mostly give it a thread, play the session's
 * connection with sessionConnected, send commands, and wait for entries to appear. The result
 * comes back through a promise that gives out its future once. Settings live in a process-wide
 * ClientConfigure, which is put back after each test.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "daemon/client/engineDefaults.h"
#include "daemon/client/intermediary.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/management/clientManagement.h"
#include "daemon/proto/sessionInfo.pb.h"
#include "tests/client/engineFakes.h"
#include "tests/client/startDocument.h"

namespace zvproxy {
namespace {

using testing::eventually;
using testing::FakeDelegator;
using testing::FakeInput;
using testing::FakeSession;

// The start document with a plain relay (no multi-hop path); game 1024, mode 8.
std::string plainDocument() {
    return testing::without(testing::kStartDocument, "/multiLink");
}

// Owns the engine, its thread and the fakes. The order of the fields matters: members are
// destroyed in reverse, so journal, events and log, which the fakes and callbacks refer to, go
// last, after the client that may still call them.
class EngineFixture : public ::testing::Test {
  protected:
    // Fills parts with factories that run when the engine asks for a part. They capture this and
    // write into the fixture's fields, so tunnel, local and delegator hold the last ones made, for
    // a test to reach.
    void SetUp() override {
        parts.tunnelSession = [this](clientSessionDelegator&, const EngineParts::Io&, uint32_t gameId,
                                     uint32_t kind, bool hop) {
            // The entry spells out the arguments, so game 1024, kind 0 and no hop give exactly
            // "make tunnel game 1024 kind 0", the text the tests look for.
            journal.add("make tunnel game " + std::to_string(gameId) + " kind " + std::to_string(kind) +
                        (hop ? " hop" : ""));
            tunnel = std::make_shared<FakeSession>("tunnel", journal);
            return tunnel;
        };
        parts.delegator = [this](uint32_t kind, const EngineParts::Io&) {
            journal.add("make delegator kind " + std::to_string(kind));
            delegator = std::make_shared<FakeDelegator>(journal);
            // The flags are copied when the fake is created, since it does not exist before the
            // engine asks for it. Changing the fixture's flags after that has no effect on it.
            delegator->throwOnInit = delegatorThrowsOnInit;
            delegator->throwOnStop = delegatorThrowsOnStop;
            return delegator;
        };
        parts.localSession = [this](const EngineParts::Io&) {
            local = std::make_shared<FakeSession>("local", journal);
            return local;
        };
        // The area goes into the session's name, so an area called jp shows up in the journal as
        // "area-jp start" and so on. These sessions are not kept in a field.
        parts.areaHopSession = [this](clientSessionDelegator&, const EngineParts::Io&, uint32_t,
                                      const AreaLink& area) {
            return std::make_shared<FakeSession>("area-" + area.area, journal);
        };
        parts.cn2Session = [this](clientSessionDelegator&, const EngineParts::Io&, uint32_t, uint32_t kind) {
            return std::make_shared<FakeSession>("cn2-" + std::to_string(kind), journal);
        };
        parts.multiProcessSession = [this](clientSessionDelegator&, const EngineParts::Io&, uint32_t gameId) {
            return std::make_shared<FakeSession>("process-" + std::to_string(gameId), journal);
        };
        // The fake input needs its owner, because it reports the interface to it from inside init.
        parts.inputFactory = [this](InputManager& owner, uint32_t, const EngineParts::Io&) {
            return std::make_shared<FakeInput>(owner, journal);
        };
        parts.rateLimitersInit = [this] { journal.add("limiters init"); };
        parts.rateLimitersReset = [this] { journal.add("limiters reset"); };
    }
    // Covers tests that left early: a fatal assertion returns from the body while the engine
    // thread still runs, and destroying a joinable std::thread ends the process. After finish, or
    // a join in the test, the thread is no longer joinable and the stop is skipped.
    void TearDown() override {
        if (engine.joinable()) {
            client->stop();
            engine.join();
        }
        // The client goes before the settings are reset, so no engine is left using them, and the
        // next test starts from the defaults.
        client.reset();
        ClientConfigure::instance()->resetToDefaults();
    }

    // The engine is built from parts here, so a test puts its own hooks and values into parts
    // before this call or startEngine.
    void makeClient() {
        client = std::make_unique<socks5Client>(events.callback(), parts);
        client->initial(log.callback());
    }
    // Starts the engine on its own thread; the result arrives when it ends.
    void startEngine(const std::string& document) {
        makeClient();
        // The document is captured by value, because the thread goes on after this helper has
        // returned and its argument may be gone by then.
        engine =
            std::thread([this, document] { result.set_value(client->start(document, nullptr, nullptr)); });
        // Seeing CONNECTING is the sign that start has come far enough for ioContext() to be used;
        // onEngine and the tests that post to it rely on this wait.
        ASSERT_TRUE(eventually([&] { return events.has("CONNECTING"); }));
    }
    // Runs on the engine thread and waits for it.
    void onEngine(const std::function<void()>& work) {
        // Must not be called on the engine thread: the posted work could not run while the wait
        // blocks it. The wait also serves as a barrier, since handlers queued earlier have had
        // their turn by the time this work is done.
        std::promise<void> done;
        boost::asio::post(*client->ioContext(), [&] {
            work();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    // Plays the part of a session that has connected, for game 1024 on port 9999. Kind 0 is the
    // one that mode 8 of the start document maps to. The data plane comes up as a result, so
    // callers then wait for dataPlaneStarted.
    void authenticate(uint32_t kind = 0) {
        onEngine([&] { client->sessionConnected(kind, 1024, 9999); });
    }
    // Stops the engine and gives back what start returned. False can also mean that the run did
    // not end within five seconds; the thread then stays joinable and TearDown joins it. This
    // takes the promise's only future, so a test that waits on the result itself must not call it
    // as well.
    bool finish() {
        client->stop();
        auto future = result.get_future();
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            return false;
        }
        engine.join();
        return future.get();
    }
    // Builds a command as the pipe carries it: four bytes of type in host byte order, then the
    // payload without a terminator. SetLogLevel with "TRACE" is thus 4 + 5 = 9 bytes, and a type
    // alone is 4.
    std::vector<uint8_t> datagram(uint32_t type, const std::string& payload = "") {
        std::vector<uint8_t> out(4 + payload.size());
        std::memcpy(out.data(), &type, 4);
        std::memcpy(out.data() + 4, payload.data(), payload.size());
        return out;
    }

    testing::Journal journal;
    testing::EventLog events;
    testing::SharedLog log;
    EngineParts parts;
    std::shared_ptr<FakeSession> tunnel;
    std::shared_ptr<FakeSession> local;
    std::shared_ptr<FakeDelegator> delegator;
    bool delegatorThrowsOnInit = false;
    bool delegatorThrowsOnStop = false;
    std::unique_ptr<socks5Client> client;
    std::thread engine;
    // Takes one value and gives out one future, so each fixture has room for a single threaded run
    // of start.
    std::promise<bool> result;
};

TEST_F(EngineFixture, StartRunsUntilStopFromAnotherThread) {
    startEngine(plainDocument());
    EXPECT_TRUE(journal.has("make tunnel game 1024 kind 0"));
    // FakeSession writes the host and the ports separated by blanks, so this line also fixes the
    // order in which the ports are handed over.
    EXPECT_TRUE(journal.has("tunnel start 203.0.113.10 2080 7025 9999 2099"));

    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    // The interface came up and its state reached the tunnel session.
    EXPECT_TRUE(journal.has("tunnel tunConnected"));
    EXPECT_TRUE(journal.has("delegator init"));
    EXPECT_TRUE(journal.has("limiters init"));
    EXPECT_TRUE(journal.has("area-jp start 198.51.100.41 2080 3080"));
    // The data plane has the route hooks and the pipe's sending end before it
    // starts.
    const auto entries = journal.entries();
    // Both searches run on one copy of the journal, so their iterators can be compared. If the
    // routes entry were missing, find would give end(), which is less than no other position, and
    // the check would fail.
    const auto routes = std::find(entries.begin(), entries.end(), "delegator routes pipe");
    EXPECT_LT(routes, std::find(entries.begin(), entries.end(), "delegator init"));
    // The interface name and gateway are the ones FakeInput reports from init, so they show that
    // its report reached the client.
    ConnectInfo info = client->getConnectInfo();
    EXPECT_EQ(info.tunName, "tun7");
    EXPECT_EQ(info.vgw4, "10.10.10.1");
    EXPECT_EQ(info.serverAddress, "203.0.113.10");
    EXPECT_EQ(info.port, "9999");

    EXPECT_TRUE(finish());
    // The list is compared whole, so one extra event breaks the test just as a missing one does.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"CONNECTING", "IDLE"}));
    for (const auto& e : events.events()) {
        EXPECT_EQ(e.code, 0u);
        EXPECT_EQ(e.code2, -1);
    }
    for (const char* step : {"delegator stop", "tunnel stop", "local stop", "input stop", "limiters reset"}) {
        EXPECT_TRUE(journal.has(step)) << step;
    }
    // The io_context can still be reached after the run; it is kept until deInitial, as a later
    // test shows.
    EXPECT_TRUE(client->ioContext()->stopped());
    // The credentials never reach the log.
    EXPECT_EQ(log.all().find("Pw-5ecret!"), std::string::npos);
}

TEST_F(EngineFixture, RejectedDocumentGivesConfigFailedAndNoConnecting) {
    makeClient();
    // start runs on the test's own thread here: a refused document makes it return at once, so
    // there is no engine to join.
    EXPECT_FALSE(client->start(testing::without(plainDocument(), "/client/username"), nullptr, nullptr));
    ASSERT_EQ(events.names(), std::vector<std::string>{"CONFIG_VPN_FAILED"});
    EXPECT_EQ(events.events()[0].code, 201010u);
    EXPECT_EQ(events.events()[0].code2, -1);
    EXPECT_FALSE(journal.has("make tunnel game 1024 kind 0"));
    EXPECT_FALSE(client->isRunning());
}

TEST_F(EngineFixture, SecondStartWhileRunningIsRefused) {
    startEngine(plainDocument());
    // The refusal has to come back on the calling thread and leave the first run alone; the count
    // of one below shows that no second tunnel session was made.
    EXPECT_FALSE(client->start(plainDocument(), nullptr, nullptr));
    EXPECT_TRUE(events.has("START_REFUSED"));
    EXPECT_EQ(journal.count("make tunnel game 1024 kind 0"), 1u);
    EXPECT_TRUE(finish());
}

TEST_F(EngineFixture, StopSequenceRunsEveryStepWhenOneThrows) {
    // Set before startEngine because the factory copies it into the delegator. The tunnel's flag
    // is set directly on the fake, which exists once CONNECTING has been seen.
    delegatorThrowsOnStop = true;
    startEngine(plainDocument());
    tunnel->throwOnStop = true;
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    // An exception from a single stop step is logged and does not turn the result into a failure.
    EXPECT_TRUE(finish());
    EXPECT_TRUE(journal.has("input stop"));
    EXPECT_TRUE(journal.has("local stop"));
    EXPECT_TRUE(journal.has("limiters reset"));
    EXPECT_TRUE(client->ioContext()->stopped());
    // The texts after "message:" come from the exceptions of the two fakes, so each failure was
    // caught on its own and the sequence went on after it.
    EXPECT_TRUE(log.contains("stop proxy failed, message:stack refuses to stop"));
    EXPECT_TRUE(log.contains("stop proxy failed, message:session refuses to stop"));
    EXPECT_TRUE(events.has("IDLE"));
}

TEST_F(EngineFixture, ExceptionOutOfAHandlerStopsTheEngineAndIsReported) {
    startEngine(plainDocument());
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    // The handler lets its exception out, so it reaches the code that runs the io_context on the
    // engine thread, and start has to turn it into a stop.
    boost::asio::post(*client->ioContext(), [] { throw std::logic_error("handler broke"); });
    // The run must end by itself here, so finish, which calls stop, would hide a failure. The
    // future is taken directly instead.
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    engine.join();
    EXPECT_FALSE(future.get());
    auto all = events.events();
    ASSERT_FALSE(all.empty());
    // The failure takes the place of IDLE as the last event, and its message is the exception's
    // own text.
    EXPECT_EQ(all.back().eventName, "DISCONNECTED");
    EXPECT_EQ(all.back().code, 302005u);
    EXPECT_EQ(all.back().message, "handler broke");
    EXPECT_TRUE(journal.has("input stop"));
    EXPECT_TRUE(journal.has("tunnel stop"));
}

TEST_F(EngineFixture, DelegatorThatCannotStartStopsTheEngine) {
    delegatorThrowsOnInit = true;
    startEngine(plainDocument());
    authenticate();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    engine.join();
    // Unlike an exception out of a handler, this counts as an ordinary end: start gives true, and
    // the cause is found in the log.
    EXPECT_TRUE(future.get());
    EXPECT_FALSE(client->dataPlaneStarted());
    EXPECT_TRUE(log.contains("data process delegator initial failed, error:netif init failed"));
    EXPECT_TRUE(journal.has("input stop"));
}

TEST_F(EngineFixture, DataPlaneIsBuiltOnceAndKindsFollowTheMode) {
    startEngine(plainDocument());
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    authenticate();
    // The empty work waits until the engine thread has passed what was queued before it, so the
    // count that follows includes anything the second connection set off.
    onEngine([] {});
    EXPECT_EQ(journal.count("delegator init"), 1u);
    // Kind 4 lies outside the kinds 0 to 3 that the table below yields. It is only logged, and the
    // run still ends well.
    onEngine([&] { client->sessionConnected(4, 1024, 0); });
    EXPECT_TRUE(log.contains("unknow mode connected"));
    EXPECT_TRUE(finish());

    struct Row {
        uint32_t mode;
        uint32_t kind;
    };
    // Several modes share a kind: 8, 10 and 12 give 0, and 7 and 13 give 1, while 6 gives 2 and 9
    // gives 3.
    for (Row row : {Row{8, 0}, Row{6, 2}, Row{7, 1}, Row{13, 1}, Row{9, 3}, Row{10, 0}, Row{12, 0}}) {
        EXPECT_EQ(socks5Client::sessionKindForMode(row.mode), row.kind) << row.mode;
    }
}

TEST_F(EngineFixture, CommandPipeByTable) {
    // Set to 2 so that the TRACE row, which waits for 1, has a change to show.
    ClientConfigure::instance()->logLevel = 2;
    startEngine(plainDocument());
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    ClientConfigure* settings = ClientConfigure::instance();

    // A command and the condition that shows it was carried out. Commands take effect on the
    // engine thread some time after they are sent, so the condition is polled, and the next row is
    // sent after that.
    struct Row {
        std::vector<uint8_t> bytes;
        std::function<bool()> done;
        const char* what;
    };
    // The order of the rows matters: cn2 down clears the flag that cn2 up has set, and "err"
    // brings back to 2 the level that TRACE made 1. The largest type is expected as 4294967295 in
    // the log, so types are read as unsigned numbers.
    const std::vector<Row> rows = {
        {datagram(Pause), [&] { return journal.has("tunnel pause") && journal.has("local pause"); }, "pause"},
        {datagram(Resume), [&] { return journal.has("tunnel resume") && !journal.has("tunnel resume x"); },
         "resume"},
        {datagram(Cn2DownloadUp), [&] { return settings->cn2DownloadActive; }, "cn2 up"},
        {datagram(Cn2DownloadDown),
         [&] {
             return !settings->cn2DownloadActive && journal.has("delegator cn2 total") &&
                    journal.has("delegator close cn2_download");
         },
         "cn2 down"},
        {datagram(SetLogLevel, "TRACE"), [&] { return settings->logLevel == 1; }, "level trace"},
        {datagram(SetLogLevel, "err"), [&] { return settings->logLevel == 2; }, "level lower case"},
        {datagram(12), [&] { return log.contains("unknow control type:12"); }, "type 12"},
        {datagram(14), [&] { return log.contains("unknow control type:14"); }, "type 14"},
        {datagram(17), [&] { return log.contains("unknow control type:17"); }, "type 17"},
        {datagram(0xFFFFFFFFu), [&] { return log.contains("unknow control type:4294967295"); }, "type max"},
    };
    for (const auto& row : rows) {
        client->sendControlDatagram(row.bytes.data(), row.bytes.size());
        EXPECT_TRUE(eventually(row.done)) << row.what;
    }

    // Datagrams too short to hold a type, and a level command without a
    // name, change nothing; the next command is still read.
    const uint8_t shortOne[3] = {15, 0, 0};
    // Three bytes are one short of the four that a type takes.
    client->sendControlDatagram(shortOne, sizeof(shortOne));
    auto bare = datagram(SetLogLevel);
    client->sendControlDatagram(bare.data(), bare.size());
    // Type 99 is unknown to the engine, so its log line is a marker: once it appears, the
    // datagrams sent before it have been read too.
    auto marker = datagram(99);
    client->sendControlDatagram(marker.data(), marker.size());
    ASSERT_TRUE(eventually([&] { return log.contains("unknow control type:99"); }));
    EXPECT_EQ(journal.count("tunnel pause"), 2u);  // the manager pauses "tunnel" twice, once per command
    EXPECT_EQ(settings->logLevel, 2u);

    // A process divert removal of the engine's own game stops its sessions.
    auto debug = datagram(SetLogLevel, "DEBUG");
    client->sendControlDatagram(debug.data(), debug.size());
    // An empty datagram counts as a failed read: the pair is replaced and
    // commands keep flowing through the new one.
    client->sendControlDatagram(debug.data(), 0);
    ASSERT_TRUE(eventually([&] { return log.contains("pipe server read message failed:0, 0"); }));
    // A datagram sent while the pair is being replaced is lost with the old
    // pair, so keep offering it until the new pair has carried it.
    auto after = datagram(97);
    ASSERT_TRUE(eventually([&] {
        // Sending this several times changes nothing else, as an unknown type is only logged.
        client->sendControlDatagram(after.data(), after.size());
        return log.contains("unknow control type:97");
    }));
    // The game id in the payload decides what is removed. 1024 is the engine's own game, so its
    // manager goes and managerFor gives null afterwards.
    client->sendControlMessage(DeleteProcessDivert, R"({"divert":{"game_id":1024}})");
    ASSERT_TRUE(eventually([&] { return log.contains("del process, game id:1024"); }));
    EXPECT_TRUE(journal.has("delegator deleteGame"));
    // Looked up on the engine thread, so the lookup cannot overlap with a handler that changes the
    // managers.
    onEngine([&] { EXPECT_EQ(client->managerFor(1024), nullptr); });

    // Stop by command ends the run like the entry point.
    client->sendControlMessage(Stop, "");
    // The Stop command has already asked for the end, so the result is awaited here without
    // calling stop.
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    engine.join();
    EXPECT_TRUE(future.get());
    EXPECT_EQ(events.names().back(), "IDLE");
    // After stop nothing is sent and nothing is logged.
    client->sendControlMessage(Pause, "");
}

TEST_F(EngineFixture, EmptyDeleteProcessDivertActsOnGameZero) {
    startEngine(plainDocument());
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    // An extra game with id 0 is set up first, so that the empty command has something to remove.
    // With no payload there is no game id to read, and 0 is used.
    client->addProcessDivert(R"({"divert":{"server_ip":["192.0.2.8"],"cn2_ip":[],"cn2_download_ip":[],)"
                             R"("game_id":0,"apiVersion":"2","dns":{"servers":[],"defaultOutTag":"local"},)"
                             R"("routing":{"defaultOutTag":"local","rules":[]}}})");
    // The divert names only the address; the ports are the same four that the engine's own tunnel
    // session is started with.
    ASSERT_TRUE(eventually([&] { return journal.has("process-0 start 192.0.2.8 2080 7025 9999 2099"); }));
    client->sendControlMessage(DeleteProcessDivert, "");
    ASSERT_TRUE(eventually([&] { return journal.has("process-0 stop"); }));
    EXPECT_FALSE(journal.has("tunnel stop"));  // the engine's own game stays
    EXPECT_TRUE(finish());
}

TEST_F(EngineFixture, ExtraSessionsStartOnTheEngineThread) {
    startEngine(plainDocument());
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    // The addresses are written on the engine thread, the one that later starts the sessions with
    // them, so the two cannot overlap.
    onEngine([&] {
        ClientConfigure::instance()->cn2ServerAddress = "192.0.2.5";
        ClientConfigure::instance()->cn2DownloadServerAddress = "192.0.2.6";
    });
    client->sendControlMessage(StartExtraSessions, "");
    // Session 14 takes the download address and session 13 the other one. Only 14 is waited for,
    // so the test counts on 13 having been started before it.
    ASSERT_TRUE(eventually([&] { return journal.has("cn2-14 start 192.0.2.6 2080 7025 9999 2099"); }));
    EXPECT_TRUE(journal.has("cn2-13 start 192.0.2.5 2080 7025 9999 2099"));
    // A second run replaces the sessions and stops the ones it replaces.
    client->sendControlMessage(StartExtraSessions, "");
    // The counts are exact: each old session is stopped once, and the new ones, which carry the
    // same names, must not be stopped with them.
    ASSERT_TRUE(
        eventually([&] { return journal.count("cn2-13 stop") == 1 && journal.count("cn2-14 stop") == 1; }));
    EXPECT_TRUE(finish());
}

TEST_F(EngineFixture, ProcessDivertIsAppliedOnTheEngineThread) {
    startEngine(plainDocument());
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    const std::string divert =
        R"({"divert":{"server_ip":["192.0.2.9"],"cn2_ip":[],"cn2_download_ip":[],)"
        R"("game_id":77,"apiVersion":"2","dns":{"servers":[],"defaultOutTag":"local"},)"
        R"("routing":{"defaultOutTag":"local","rules":[]}}})";
    client->addProcessDivert(divert);  // from the test thread
    ASSERT_TRUE(eventually([&] { return journal.has("process-77 start 192.0.2.9 2080 7025 9999 2099"); }))
        << log.all();
    bool found = false;
    for (const auto& e : events.events()) {
        // code2 holds the game id for such a session, whereas the engine's own CONNECTING has -1
        // there, which tells the two apart.
        found = found || (e.eventName == "CONNECTING" && e.code2 == 77);
    }
    EXPECT_TRUE(found);
    // A second one for the same game stops the sessions it replaces.
    client->addProcessDivert(divert);
    ASSERT_TRUE(eventually([&] { return journal.count("process-77 stop") == 1; }));
    EXPECT_TRUE(finish());
}

TEST_F(EngineFixture, StartDivertFromAnyThreadOnceAndSecondOnlyWarns) {
    const std::string cn2 =
        R"({"server": {"cn2Check": 0, "cn2DnCheck": 0, "username": "abcde", "password": "246810",)"
        R"("server_addr": "192.0.2.1", "download_server_addr": "192.0.2.2", "portList": [], "cn2Addrs": [],)"
        R"("cn2DownloadAddrs": [], "bgpAddrs": []}})";
    const std::string local =
        R"({"server": {"localaddress": "192.0.2.20", "mark": 0, "localdnsservers": ["192.0.2.53"]}})";
    // Three parts make up the document: the divert rules, the cn2 server and the local server.
    // Taking server_addr out of the cn2 part is enough to have it refused.
    const std::string divert =
        R"({"divert": {"apiVersion": "2", "dns": {"servers": [], "defaultOutTag": "local"},)"
        R"("routing": {"defaultOutTag": "local", "rules": []}}, "cn2": )" +
        cn2 + R"(, "local": )" + local + "}";
    // Gives the cn2 session of kind 13 its address. The download address is not set here, and the
    // test expects nothing of kind 14.
    parts.divertAfterFilter = [this](const std::string&) {
        ClientConfigure::instance()->cn2ServerAddress = "192.0.2.1";
    };
    startEngine(plainDocument());
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    EXPECT_FALSE(client->startDivert(testing::without(divert, "/cn2/server/server_addr")));
    EXPECT_FALSE(journal.has("delegator divert"));
    EXPECT_TRUE(client->startDivert(divert));  // from the test thread: done on the engine thread
    // Checked without waiting, so startDivert may return only after the engine thread has passed
    // the document to the data plane.
    EXPECT_TRUE(journal.has("delegator divert"));
    ASSERT_TRUE(eventually([&] { return journal.has("cn2-13 start 192.0.2.1 2080 7025 9999 2099"); }));
    // A repeat still gives true, but the data plane does not get the document again.
    EXPECT_TRUE(client->startDivert(divert));
    EXPECT_EQ(journal.count("delegator divert"), 1u);
    EXPECT_TRUE(finish());
    // No engine thread is left to do the work, so the call has to return false rather than wait
    // for it.
    EXPECT_FALSE(client->startDivert(divert));  // the engine has stopped
}

TEST_F(EngineFixture, PseudoAccelerationReportedAfterQuietTime) {
    parts.pseudoQuietTicks = 20;  // about 20 ms
    startEngine(plainDocument());
    authenticate();
    // The test sends no traffic, so the quiet time runs out and the report comes without a further
    // trigger.
    ASSERT_TRUE(eventually([&] { return events.has("PSEUDO_ACCELERATION"); }));
    EXPECT_TRUE(finish());
    size_t n = 0;
    for (const auto& e : events.events()) {
        if (e.eventName == "PSEUDO_ACCELERATION") {
            ++n;
            EXPECT_EQ(e.text, "");
            EXPECT_EQ(e.mode, 8);
            EXPECT_EQ(e.eventId, 417);
        }
    }
    // Counted after the run has ended, so a second report during the stop would show up as well.
    EXPECT_EQ(n, 1u);
}

TEST_F(EngineFixture, StopWhileTheDocumentIsReadEndsTheRunAtOnce) {
    // The stop arrives on another thread's behalf before start has made its
    // io_context: the run still ends at once instead of running on.
    makeClient();
    // The hook runs on the thread that writes the line, here the engine's, so the stop comes at
    // the same point in every run. It uses client, so makeClient goes first; startEngine would not
    // do, as it makes the client and starts the thread in one go.
    log.setHook([this](const std::string& line) {
        if (line.find("proxy start, version") != std::string::npos) {
            client->stop();
        }
    });
    engine = std::thread([this] { result.set_value(client->start(plainDocument(), nullptr, nullptr)); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    engine.join();
    EXPECT_TRUE(future.get());
    // Even a run stopped this early reports its beginning and its end, and the tunnel session is
    // stopped as usual.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"CONNECTING", "IDLE"}));
    EXPECT_TRUE(journal.has("tunnel stop"));
    // The hook refers to the client, which TearDown is about to destroy.
    log.setHook(nullptr);
}

TEST_F(EngineFixture, ProcessingConfigurationReachesTheDataPlaneOnTheEngineThread) {
    startEngine(plainDocument());
    // Before the data plane exists only the settings part applies.
    client->setConfigProcessing(
        R"({"operations":[{"type":"startDetection","value":{"gameStartMatchRule":"aa","isGameMatchRule":"bb",)"
        R"("destPorts":[500]}}]})");
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    // Read on the engine thread, after the work queued there earlier, so the setting has been
    // applied by then.
    onEngine([] { EXPECT_EQ(ClientConfigure::instance()->gameStartMatchRule, "aa"); });
    const std::string document =
        R"({"operations":[{"type":"closeSessions","value":{"destPorts":[27015],"outTag":"tunnel"}},)"
        R"({"type":"divert","value":{"option":"add","outTag":"local","protocol":17}}]})";
    // The whole document goes to both closeRemotePorts and applyDivertOptions, which is why the
    // journal entries below repeat it in full.
    client->setConfigProcessing(document);
    // Neither an empty text nor one that is not JSON may disturb the run; the clean finish below
    // shows that it went on.
    client->setConfigProcessing("");
    client->setConfigProcessing("not a document");
    ASSERT_TRUE(eventually([&] { return journal.has("delegator options " + document); }));
    const auto entries = journal.entries();
    const auto close = std::find(entries.begin(), entries.end(), "delegator close " + document);
    ASSERT_NE(close, entries.end());
    // Closing must come before the new options. Both positions are taken from the same copy of the
    // journal.
    EXPECT_LT(close, std::find(entries.begin(), entries.end(), "delegator options " + document));
    EXPECT_TRUE(finish());
}

// A root client of the management socket, on an abstract address of its own.
class ManagementClient {
  public:
    // Binds the socket, since the server needs an address to answer to. An abstract name begins
    // after a zero byte, so it is copied to sun_path + 1, and the length passed to bind covers
    // that byte and the name but nothing behind it: trailing zeros would count as part of the
    // name.
    ManagementClient() {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        // The process id keeps parallel test processes apart, and the counter keeps apart the
        // clients of one process.
        const std::string name = "zvcm-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count);
        std::memcpy(self.sun_path + 1, name.data(), name.size());
        ::bind(m_fd, reinterpret_cast<const sockaddr*>(&self),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
        // After five seconds without a datagram recv gives -1, so a missing answer fails the test
        // instead of blocking it.
        timeval wait{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~ManagementClient() { ::close(m_fd); }
    // True only if the whole datagram was taken. The path is cut so that sun_path keeps a zero
    // byte at its end.
    bool send(const std::string& path, const std::vector<uint8_t>& bytes) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        path.copy(to.sun_path, sizeof(to.sun_path) - 1);
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof(to)) == static_cast<ssize_t>(bytes.size());
    }
    // Every datagram up to the end marker; empty on a time-out.
    std::vector<std::string> answer() {
        // The end marker is kept as the last element, so an answer with one data datagram has size
        // 2. On a time-out the datagrams already received are dropped.
        std::vector<std::string> parts;
        std::vector<char> buffer(65536);
        while (true) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                return {};
            }
            parts.emplace_back(buffer.data(), static_cast<size_t>(n));
            // The cast matters where char is signed: the byte 0xFF would read as -1 there and not
            // equal 255.
            if (n == 1 && static_cast<uint8_t>(buffer[0]) == 0xFF) {
                return parts;
            }
        }
    }

  private:
    int m_fd = -1;
    static inline int s_count = 0;
};

TEST_F(EngineFixture, ManagementSocketServesTheSessionListAndCommandsForTheRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the management socket answers root only";
    }
    char dir[] = "/tmp/zvcmgmtXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // Removal sits in a destructor, so the directory also goes when an assertion leaves the test
    // early.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{dir};
    // The run directory is not made here, so the engine has to create it before it can bind the
    // socket.
    parts.managementDir = std::string(dir) + "/run";
    ClientConfigure::instance()->logLevel = 2;
    startEngine(plainDocument());
    const std::string path = client->managementSocketPath();
    ASSERT_EQ(path, parts.managementDir + "/" + ManagementServer::kSocketName);

    ManagementClient tool;
    ASSERT_TRUE(tool.send(path, datagram(Management)));
    const auto answer = tool.answer();
    // At least one datagram of the list, plus the marker.
    ASSERT_GE(answer.size(), 2u);
    proxyProto::SessionInfos list;
    EXPECT_TRUE(list.ParseFromString(answer.front()));
    // The other commands take the pipe's way.
    ASSERT_TRUE(tool.send(path, datagram(SetLogLevel, "TRACE")));
    ASSERT_TRUE(eventually([&] { return ClientConfigure::instance()->logLevel == 1; }));
    ASSERT_TRUE(tool.send(path, datagram(Pause)));
    ASSERT_TRUE(eventually([&] { return journal.has("tunnel pause"); }));

    // A second engine does not take the path of one that is running.
    socks5Client second(events.callback(), parts);
    second.initial(log.callback());
    std::promise<bool> secondResult;
    std::thread secondEngine(
        [&] { secondResult.set_value(second.start(plainDocument(), nullptr, nullptr)); });
    ASSERT_TRUE(eventually([&] { return log.contains("is in use by another engine"); }));
    second.stop();
    ASSERT_TRUE(eventually([&] { return !second.isRunning(); }));
    second.stop();
    secondEngine.join();
    // Going without the socket is no failure of the run: the second engine still ends with true
    // and gives an empty path.
    EXPECT_TRUE(secondResult.get_future().get());
    EXPECT_TRUE(second.managementSocketPath().empty());
    // The end of the second engine must leave the first one's socket in place and answering.
    ASSERT_TRUE(tool.send(path, datagram(Management)));
    EXPECT_GE(tool.answer().size(), 2u);

    // The run's end takes the socket away.
    EXPECT_TRUE(finish());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EngineFixture, DeInitialAnsweringIdleReleasesTheRunAndIsRefusedWhileItRuns) {
    // The owner answers "IDLE" with deInitial, on the engine thread, inside
    // the report: the run is over, so everything it left is let go.
    auto record = events.callback();
    // The event is recorded before deInitial is called, so startup can still be followed through
    // events. The callback reaches the client through this, and the pointer is set before the
    // engine thread starts.
    UploadCallback owner = [this, record](UploadEvent& event) {
        record(event);
        if (event.eventName == "IDLE") {
            client->deInitial();
        }
    };
    client = std::make_unique<socks5Client>(owner, parts);
    client->initial(log.callback());
    engine = std::thread([this] { result.set_value(client->start(plainDocument(), nullptr, nullptr)); });
    ASSERT_TRUE(eventually([&] { return events.has("CONNECTING"); }));
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    // From another thread while it runs: refused, nothing is released.
    client->deInitial();
    EXPECT_TRUE(log.contains("receive deInitial action while the engine runs, ignored"));
    onEngine([&] { EXPECT_NE(client->managerFor(1024), nullptr); });

    EXPECT_TRUE(finish());
    // finish has joined the engine thread, so these can be read here directly. Without the
    // deInitial the io_context would still be there, as the first test checks.
    EXPECT_EQ(client->ioContext(), nullptr);
    EXPECT_EQ(client->intermediary(), nullptr);
    EXPECT_EQ(client->delegator(), nullptr);
    EXPECT_EQ(client->managerFor(1024), nullptr);
    EXPECT_FALSE(client->dataPlaneStarted());
    EXPECT_EQ(client->getConnectInfo().tunName, "");
}

TEST_F(EngineFixture, NetworkDetectionComesWithTheDataPlaneAndStopsWithTheEngine) {
    // The real detection; its check points are methods that start no probe,
    // so nothing leaves the machine.
    parts.networkDetection = defaultEngineParts().networkDetection;
    // An empty function here would leave the rest of the test without a detection to watch.
    ASSERT_TRUE(parts.networkDetection);
    // The gateway check is off, and the two that are on use the method "none". The public address
    // is a loopback one.
    const char* netLink = R"json({
      "enable": true,
      "networkSwitch": {"enable": true, "compareTimes": 3, "compareInterval": 10,
                        "packetLossVSdelay": "1:2", "wifiVS4G": "1:1"},
      "networkCheck": {
        "gatewayCheckPoint": {"enable": false, "method": "ping", "port": 0},
        "publicCheckPoint": {"enable": true, "method": "none", "address": ["127.0.0.1:9"]},
        "nodeCheckPoint": {"enable": true, "method": "none", "port": 7025}
      }
    })json";
    std::string document = testing::withValue(plainDocument(), "/client/isUseMultiTunnel", "true");
    document = testing::withValue(document, "/multiNetLink", netLink);
    startEngine(document);
    client->sendControlMessage(SetLogLevel, "DEBUG");
    // DEBUG gives level 1, as TRACE does. Waiting for it puts the level in force before the
    // session connects and the detection starts.
    ASSERT_TRUE(eventually([&] { return ClientConfigure::instance()->logLevel == 1; }));
    EXPECT_FALSE(log.contains("start multi tunnel"));  // not before the first session is up
    authenticate();
    ASSERT_TRUE(eventually([&] { return client->dataPlaneStarted(); }));
    EXPECT_TRUE(log.contains("start multi tunnel"));
    EXPECT_TRUE(log.contains("dns:127.0.0.1 to 127.0.0.1:9"));
    EXPECT_FALSE(log.contains("start network detection failed."));
    EXPECT_TRUE(finish());
    EXPECT_TRUE(log.contains("network detection manager stop."));
}

TEST_F(EngineFixture, AnOwnerCallbackThatThrowsDoesNotEndTheProcess) {
    // Atomic because the callback counts on the engine thread and the test reads from its own.
    std::atomic<int> refused{0};
    auto record = events.callback();
    UploadCallback throwing = [&, record](UploadEvent& event) {
        record(event);
        // CONNECTING goes through, so that the run gets under way; only the reports of its end
        // throw, after they have been recorded.
        if (event.eventName == "DISCONNECTED" || event.eventName == "IDLE") {
            ++refused;
            throw std::runtime_error("owner broke");
        }
    };
    client = std::make_unique<socks5Client>(throwing, parts);
    client->initial(log.callback());
    engine = std::thread([this] { result.set_value(client->start(plainDocument(), nullptr, nullptr)); });
    ASSERT_TRUE(eventually([&] { return events.has("CONNECTING"); }));
    // This exception ends the run, and reporting it calls the owner, which throws in turn. Both
    // have to be caught on the engine thread, since an exception that leaves a thread's function
    // ends the process.
    boost::asio::post(*client->ioContext(), [] { throw std::logic_error("handler broke"); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    engine.join();
    EXPECT_FALSE(future.get());
    // At least one, because the test leaves open whether the owner is told of the end once or
    // twice.
    EXPECT_GE(refused.load(), 1);
    EXPECT_TRUE(log.contains("report of the failed run failed"));
    // The stop sequence has to run even though the report failed.
    EXPECT_TRUE(journal.has("tunnel stop"));
    EXPECT_TRUE(client->ioContext()->stopped());
}

}  // namespace
}  // namespace zvproxy
