/*
 * Drives the adapter and its bridge against a fake engine and checks what reaches the listener. A
 * start goes from connectWithConfig to the engine thread, and its events come back through the
 * bridge to the Recorder, where the test thread waits for them by text prefix. The fake engine's
 * clients write counts and call order into a shared Record, which stays readable after they are
 * destroyed. waitFor also matches events stored earlier, so a test clears them before it waits for
 * the same state again.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/bridge/zvVPNAdapter.h"
#include "testbed/fake-engine/fakeEngineClient.h"

namespace zvproxy {
namespace {

// Names match exactly, case included, and a name outside the table, even an empty one, gives 22.
// AUTH_SUCCESS has that value too, so status 22 alone does not tell a known event from an unknown
// one. "FORCE_OFFLINE" and "FORCE OFFLINE" both give 9, but "FORCE-OFFLINE" falls through to 22.
TEST(EngineEventStatus, Table) {
    struct Case {
        const char* name;
        int status;
    };
    const Case cases[] = {{"IDLE", 0},
                          {"CONNECTING", 1},
                          {"CONNECTED", 4},
                          {"NETWOR_CORRUPT", 8},
                          {"FORCE_OFFLINE", 9},
                          {"FORCE OFFLINE", 9},
                          {"STOPPED", 10},
                          {"CONFIG_VPN_FAILED", 13},
                          {"CONNECTED_TIMEOUT", 17},
                          {"DISCONNECTED", 20},
                          {"ZVPROXY_FAILED", 21},
                          {"AUTH_SUCCESS", 22},
                          {"", 22},
                          {"connected", 22},
                          {"FORCE-OFFLINE", 22}};
    for (const Case& c : cases) {
        EXPECT_EQ(engineEventStatus(c.name), c.status) << c.name;
    }
}

// Collects what the adapter hands to the state keeper.
class Recorder : public AdapterListener {
  public:
    void clientEvent(int status, const std::string& name, int64_t code, const std::string& message) override {
        // As the state keeper does, on the engine thread.
        if (status == 0 && answerIdle != nullptr) {
            // Called before the mutex is taken, so a callback that deInitial might cause cannot
            // deadlock here. The event is stored only after this returns, so a test woken by "0
            // IDLE" knows that deInitial is done.
            answerIdle->deInitial();
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Fields are joined by blanks, so an empty message leaves a trailing one, as in "22
        // AUTH_SUCCESS 0 ".
        events.push_back(std::to_string(status) + " " + name + " " + std::to_string(code) + " " + message);
        cv.notify_all();
    }
    // Null leaves deInitial to the test itself. Set it before the first start, since clientEvent
    // reads it on the engine thread without the mutex.
    ZVVPNAdapter* answerIdle = nullptr;
    void clientLogMessage(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex);
        logs.push_back(line);
    }
    void clientAccParamsMessage(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        params.push_back(text);
    }
    void clientPingData(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        pings.push_back(text);
    }
    void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                  const std::string& area, bool isTry) override {
        std::lock_guard<std::mutex> lock(mutex);
        uploads.push_back(std::to_string(code) + "|" + msg + "|" + ip + "|" + area + "|" +
                          (isTry ? "try" : "quality"));
    }
    void clientEngineEnded() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++ended;
        cv.notify_all();
    }
    // Returns true as soon as a stored event begins with the prefix, including one that came
    // before the call, and false after five seconds without one. The caller must not hold the
    // mutex.
    bool waitFor(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& e : events) {
                // With position 0, rfind can match only at the start, so "0 IDLE" is not found
                // inside a text such as "10 IDLE".
                if (e.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events, logs, params, pings, uploads;
    int ended = 0;
};

TEST(ZVProxyClient, RoutesEventsByName) {
    Recorder recorder;
    ZVVPNAdapter adapter(FakeEngineClient::factory());
    adapter.setListener(&recorder);
    ZVProxyClient bridge(&adapter, FakeEngineClient::factory());
    auto send = [&](const char* name, uint32_t code, const char* text, const char* message) {
        EngineEvent event;
        event.eventName = name;
        event.code = code;
        event.text = text;
        event.message = message;
        // Called on the test thread with no engine running; the checks below read the vectors
        // without waiting, so delivery has to finish before this returns.
        bridge.onUploadEvent(event);
    };
    send("ADDITIONAL_NODE_UPLOAD", 0, R"({"eventName":"DELAY_DETECTION_CURRENT"})", "");
    send("MULTI_AREA_TRYACC_EVENT", 202010, "t", "10.0.0.9");
    send("MULTI_AREA_QUALITY_EVENT", 0, "q", "10.0.0.8");
    send("MULTI_LINK_AREA_TRYACC_EVENT", 0, R"({"address":"1.2.3.4","area":"jp"})", "");
    // Text that does not parse is passed on as the message, with the code kept, so the report is
    // not lost.
    send("MULTI_LINK_AREA_QUALITY_EVENT", 7, "not json", "");
    send("FORCE OFFLINE", 303010, "force offline", "");
    send("AUTH_SUCCESS", 0, "", "");

    ASSERT_EQ(recorder.pings.size(), 1u);
    EXPECT_EQ(recorder.uploads, (std::vector<std::string>{"202010|t|10.0.0.9||try", "0|q|10.0.0.8||quality",
                                                          "0||1.2.3.4|jp|try", "7|not json|||quality"}));
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"9 FORCE OFFLINE 303010 force offline", "22 AUTH_SUCCESS 0 "}));
}

TEST(ZVProxyClient, GuardedCallsNeedInitial) {
    ZVVPNAdapter adapter(FakeEngineClient::factory());
    auto record = std::make_shared<FakeEngineClient::Record>();
    ZVProxyClient bridge(&adapter, FakeEngineClient::factory(record));
    EXPECT_FALSE(bridge.startDivert("{}"));
    EXPECT_TRUE(bridge.getConnectInfo().gateway4.empty());
    // Before initial this must not reach the engine client, hence the count of 0 below.
    bridge.deInitial();
    EXPECT_EQ(record->deInitials, 0);
    bridge.initial();
    // The repeat has no effect, so the engine client sees one initial.
    bridge.initial();
    EXPECT_EQ(record->initials, 1);
    EXPECT_TRUE(bridge.startDivert("{}"));
    bridge.deInitial();
    EXPECT_EQ(record->deInitials, 1);
}

TEST(ZVVPNAdapter, NoBridgeAnswers) {
    auto record = std::make_shared<FakeEngineClient::Record>();
    ZVVPNAdapter adapter(FakeEngineClient::factory(record));
    // With no bridge, queries give an empty or false answer and the stop calls return without
    // effect.
    EXPECT_EQ(adapter.getVpnGw4Address(), "");
    EXPECT_FALSE(adapter.startCn2WithConfig("{}"));
    adapter.disconnect();
    adapter.deInitial();
    EXPECT_EQ(record->initials, 0) << "no query makes a bridge";
}

TEST(ZVVPNAdapter, RunOnItsOwnThreadThenNewBridge) {
    // Declared before the adapter and so destroyed after it, because the adapter is given a plain
    // pointer to it.
    Recorder recorder;
    auto record = std::make_shared<FakeEngineClient::Record>();
    ZVVPNAdapter adapter(FakeEngineClient::factory(record));
    adapter.setListener(&recorder);
    adapter.connectWithConfig(R"({"client":{"password":"pw"},"server":{"address":"10.0.0.1"}})");
    ASSERT_TRUE(recorder.waitFor("4 CONNECTED"));
    EXPECT_EQ(adapter.getVpnGw4Address(), "10.10.10.1");
    ASSERT_EQ(recorder.params.size(), 1u);
    EXPECT_EQ(recorder.params[0].rfind("startParams:", 0), 0u);
    // The text told to the listener must leave out the password, while the engine still has to get
    // it, as the check on starts[0] shows.
    EXPECT_EQ(recorder.params[0].find("pw"), std::string::npos);
    {
        // The engine thread writes to the record, so it is read under its lock, and the scope
        // frees that lock before the adapter is used again.
        std::lock_guard<std::mutex> lock(record->mutex);
        ASSERT_EQ(record->starts.size(), 1u);
        EXPECT_NE(record->starts[0].find("\"pw\""), std::string::npos);
    }
    EXPECT_TRUE(adapter.engineRunning());
    adapter.disconnect();
    ASSERT_TRUE(recorder.waitFor("0 IDLE"));
    // The state keeper answers IDLE with deInitial; here we do it ourselves.
    adapter.deInitial();
    ASSERT_TRUE(adapter.waitEngineIdle(std::chrono::seconds(5)));
    EXPECT_EQ(adapter.getVpnGw4Address(), "");
    adapter.disconnect();
    EXPECT_EQ(record->stops, 1) << "after IDLE, disconnect has no bridge";

    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Without this the next wait would match the first run's CONNECTED and return before the
        // second run is up.
        recorder.events.clear();
    }
    adapter.connectWithConfig("{}");
    ASSERT_TRUE(recorder.waitFor("4 CONNECTED"));
    EXPECT_EQ(record->initials, 2) << "a new bridge with a new engine client";
    adapter.disconnect();
    ASSERT_TRUE(adapter.waitEngineIdle(std::chrono::seconds(5)));
    // Declared last, so it is released before the adapter's destructor runs.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.ended, 2) << "each run's end is told once";
}

// Start and stop again and again, each new start right after "IDLE" while the
// ended run still cleans up: every run is on the one engine thread, ends
// before the next begins, and its bridge and engine client are freed once it
// has returned.
TEST(ZVVPNAdapter, OneEngineThreadAndEachRunEndsBeforeTheNext) {
    Recorder recorder;
    auto record = std::make_shared<FakeEngineClient::Record>();
    // Without this delay the old run could be over before the next connect, and the overlap would
    // go untested.
    record->tailAfterIdle = std::chrono::milliseconds(20);
    ZVVPNAdapter adapter(FakeEngineClient::factory(record));
    adapter.setListener(&recorder);
    recorder.answerIdle = &adapter;
    const int runs = 30;
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE(i);
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            recorder.events.clear();
        }
        adapter.connectWithConfig("{}");
        ASSERT_TRUE(recorder.waitFor("4 CONNECTED"));
        adapter.disconnect();
        ASSERT_TRUE(recorder.waitFor("0 IDLE"));
    }
    ASSERT_TRUE(adapter.waitEngineIdle(std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(record->mutex);
    // Two entries for each run: run 3 owns indexes 6 and 7. Overlapping runs would put two "begin"
    // entries side by side. The size is asserted first because the loop indexes without a check.
    ASSERT_EQ(record->order.size(), 2u * runs);
    for (int i = 0; i < runs; ++i) {
        EXPECT_EQ(record->order[2 * i], "begin") << i;
        EXPECT_EQ(record->order[2 * i + 1], "end") << i << ": no run begins before the last one ended";
    }
    ASSERT_EQ(record->threads.size(), static_cast<size_t>(runs));
    for (const auto& id : record->threads) {
        EXPECT_EQ(id, record->threads.front()) << "one engine thread";
    }
    EXPECT_EQ(record->initials, runs) << "a new engine client for each run";
    EXPECT_EQ(record->destroyed, runs) << "each freed once its run returned";
}

// A start that comes while a run is on the thread waits for it; a later one
// takes its place, and a stop drops it.
TEST(ZVVPNAdapter, StartDuringARunWaitsAndAStopDropsIt) {
    Recorder recorder;
    auto record = std::make_shared<FakeEngineClient::Record>();
    ZVVPNAdapter adapter(FakeEngineClient::factory(record));
    adapter.setListener(&recorder);
    recorder.answerIdle = &adapter;
    adapter.connectWithConfig(R"({"n":1})");
    ASSERT_TRUE(recorder.waitFor("4 CONNECTED"));
    // Run 1 still holds the thread, so this start waits until the next one replaces it.
    adapter.connectWithConfig(R"({"n":2})");
    adapter.connectWithConfig(R"({"n":3})");
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        EXPECT_EQ(record->starts.size(), 1u) << "the second start waits";
    }
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.events.clear();
    }
    // The state keeper's stop reaches the running engine; the waiting start
    // never runs.
    adapter.disconnect();
    ASSERT_TRUE(recorder.waitFor("0 IDLE"));
    ASSERT_TRUE(adapter.waitEngineIdle(std::chrono::seconds(5)));
    EXPECT_FALSE(adapter.engineRunning());

    // With no stop, the newest waiting start runs once the run ends.
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.events.clear();
    }
    // Starts 2 and 3 never reached the engine, so this one becomes starts[1].
    adapter.connectWithConfig(R"({"n":4})");
    ASSERT_TRUE(recorder.waitFor("4 CONNECTED"));
    adapter.connectWithConfig(R"({"n":5})");
    adapter.connectWithConfig(R"({"n":6})");
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.events.clear();
    }
    // The engine is stopped through the bridge because adapter.disconnect would also drop the
    // waiting start.
    std::shared_ptr<ZVProxyClient> first = adapter.proxyClient();
    first->stop();
    // The test gives up its share, so it does not keep the ended run's bridge alive.
    first.reset();
    ASSERT_TRUE(recorder.waitFor("0 IDLE"));
    ASSERT_TRUE(recorder.waitFor("4 CONNECTED"));
    adapter.disconnect();
    ASSERT_TRUE(adapter.waitEngineIdle(std::chrono::seconds(5)));
    std::lock_guard<std::mutex> lock(record->mutex);
    // The engine saw n = 1, 4 and 6; 2 and 5 were replaced and 3 was dropped by the stop.
    ASSERT_EQ(record->starts.size(), 3u);
    EXPECT_NE(record->starts[1].find("4"), std::string::npos);
    EXPECT_NE(record->starts[2].find("6"), std::string::npos) << "the newest waiting start";
}

TEST(ZVVPNAdapter, InvalidStartIsReportedByTheEngine) {
    Recorder recorder;
    ZVVPNAdapter adapter(FakeEngineClient::factory());
    adapter.setListener(&recorder);
    // Well-formed JSON, but an array instead of an object, so the start is refused with status 13
    // and code 201010.
    adapter.connectWithConfig("[1,2]");
    ASSERT_TRUE(recorder.waitFor("13 CONFIG_VPN_FAILED 201010"));
    ASSERT_TRUE(adapter.waitEngineIdle(std::chrono::seconds(5)));
    // A refused run reports no "IDLE"; its end is still told, after the run
    // stopped counting as running.
    EXPECT_FALSE(adapter.engineRunning());
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.ended, 1);
    for (const auto& event : recorder.events) {
        EXPECT_EQ(event.find("IDLE"), std::string::npos) << event;
    }
}

}  // namespace
}  // namespace zvproxy
