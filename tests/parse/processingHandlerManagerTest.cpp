/*
 * Exercises a registry of named handlers that a JSON document with an "operations" array drives,
 * and the dup handler that turns delay variance and loss rate into settings()->kcpDup. The tests
 * register handlers under a name, pass text to applyOperations and then read what the handler
 * recorded or what the setting became. The registry and the settings are process-wide singletons,
 * so the fixture clears both before and after each test. The registry owns its handlers and
 * outlives the test bodies, while the recording handler only borrows the test's locals.
 */
#include "daemon/parse/processingHandlerManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {
namespace {

// Records every value it is handed, as compact text of its kind.
class RecordingHandler : public IProcessingHandler {
  public:
    // Both pointers are borrowed. A handler still registered when the test body ends is destroyed
    // in TearDown, after the locals are gone, so a test that passes destroyed must unregister the
    // handler first.
    explicit RecordingHandler(std::vector<std::string>* seen, int* destroyed = nullptr)
        : IProcessingHandler("rec"), m_seen(seen), m_destroyed(destroyed) {}
    ~RecordingHandler() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
    }
    void process(const rapidjson::Value& value) override {
        // Values that are neither strings nor ints are recorded as "?", so an unexpected dispatch
        // still shows up in the list.
        m_seen->push_back(value.IsString() ? value.GetString()
                          : value.IsInt()  ? std::to_string(value.GetInt())
                                           : "?");
    }

  private:
    std::vector<std::string>* m_seen;
    int* m_destroyed;
};

class ProcessingHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager()->clear();
        settings()->resetToDefaults();
    }
    void TearDown() override {
        manager()->clear();
        settings()->resetToDefaults();
    }
    static ProcessingHandlerManager* manager() { return Singleton<ProcessingHandlerManager>::instance(); }
    static ClientConfigure* settings() { return Singleton<ClientConfigure>::instance(); }

    // Rules {dup 3: 50/10} and {dup 2: 20/5}, highest first.
    static void registerDup() {
        auto dup = std::make_unique<DupProcessingHandler>();
        dup->addRule(2, false, false, 20, 5);
        dup->addRule(3, true, false, 50, 10);
        manager()->registerHandler("dup", std::move(dup));
    }
};

TEST_F(ProcessingHandlerTest, RegisterReplacesAndReleasesPrevious) {
    std::vector<std::string> seen;
    int destroyed = 0;
    manager()->registerHandler("rec", std::make_unique<RecordingHandler>(&seen, &destroyed));
    manager()->registerHandler("rec", std::make_unique<RecordingHandler>(&seen, &destroyed));
    // Replacing a name destroys the old handler at once: the first is gone, the second is still
    // held.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(manager()->size(), 1u);
    // A null handler is ignored and does not erase the entry; only unregisterHandler removes it.
    manager()->registerHandler("rec", nullptr);
    EXPECT_NE(manager()->find("rec"), nullptr);
    manager()->unregisterHandler("rec");
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(manager()->find("rec"), nullptr);
}

TEST_F(ProcessingHandlerTest, ApplyOperationsDispatchesByName) {
    std::vector<std::string> seen;
    manager()->registerHandler("rec", std::make_unique<RecordingHandler>(&seen));
    // Only the first and last of the six entries reach the handler. A non-string type, a missing
    // value, an unregistered name and a bare number are each skipped without ending the loop, and
    // the leading UTF-8 byte order mark is tolerated.
    manager()->applyOperations(
        "\xEF\xBB\xBF"
        R"({"operations":[{"type":"rec","value":"a"},{"type":5,"value":"b"},{"type":"rec"},)"
        R"({"type":"other","value":"c"},7,{"type":"rec","value":2}]})");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "2"}));

    for (const char* bad : {"", "nope", "[]", R"({"operations":{}})", R"({"operations":[]})"}) {
        manager()->applyOperations(bad);
    }
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ProcessingHandlerTest, EmptyRegistryIgnoresDupOperation) {
    settings()->kcpDup = 4;
    // With a dup handler registered, 0/0 would lower the count to 1, so an unchanged 4 shows that
    // nothing handled the operation.
    manager()->applyOperations(R"({"operations":[{"type":"dup","value":{"delayVariance":0,"lostRate":0}}]})");
    EXPECT_EQ(settings()->kcpDup, 4);
}

TEST_F(ProcessingHandlerTest, DupRuleChoice) {
    // Reaching either threshold is enough, and the highest matching rule wins: loss 7 passes 5 but
    // not 10 and gives 2, variance 60 passes 50 and gives 3. Thresholds are inclusive (loss 5
    // gives 2) and fractions count (12.5 gives 3). With no match, as for a negative or a quoted
    // number, the count falls back to 1. In each case before differs from expected, so a handler
    // that wrote nothing would fail.
    struct Case {
        const char* value;
        uint8_t before;
        uint8_t expected;
    } cases[] = {
        {R"({"delayVariance":0,"lostRate":0})", 3, 1},
        {R"({"delayVariance":0,"lostRate":7})", 1, 2},
        {R"({"delayVariance":60,"lostRate":0})", 1, 3},
        {R"({"delayVariance":0,"lostRate":-3})", 2, 1},
        {R"({"delayVariance":0,"lostRate":"12"})", 2, 1},
        {R"({"delayVariance":0,"lostRate":12.5})", 1, 3},
        {R"({"lostRate":5})", 1, 2},
        {R"([1])", 3, 1},
    };
    registerDup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        settings()->kcpDup = c.before;
        manager()->applyOperations(std::string(R"({"operations":[{"type":"dup","value":)") + c.value + "}]}");
        EXPECT_EQ(settings()->kcpDup, c.expected);
    }
}

TEST_F(ProcessingHandlerTest, DupCountIsBounded) {
    // Results are held within 1 to 5: 9 becomes 5 and 0 becomes 1. 258 wraps to 2 in uint8_t
    // before addRule sees it.
    struct Case {
        uint8_t ruleDup;
        uint8_t expected;
    } cases[] = {{9, 5}, {0, 1}, {static_cast<uint8_t>(258), 2}};
    for (const Case& c : cases) {
        auto dup = std::make_unique<DupProcessingHandler>();
        dup->addRule(c.ruleDup, false, false, 0, 0);
        manager()->registerHandler("dup", std::move(dup));
        settings()->kcpDup = 3;
        manager()->applyOperations(R"({"operations":[{"type":"dup","value":{}}]})");
        // The cast prints a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(settings()->kcpDup, c.expected) << int(c.ruleDup);
    }
}

TEST_F(ProcessingHandlerTest, FixedDupOverridesRules) {
    std::vector<std::string> lines;
    PlumoLog* log = Singleton<PlumoLog>::instance();
    log->shutdown();
    log->init([&lines](const std::string& l) { lines.push_back(l); });
    log->setLevel(1);
    registerDup();
    settings()->fixedDup = 2;
    settings()->kcpDup = 1;
    manager()->applyOperations(
        R"({"operations":[{"type":"dup","value":{"delayVariance":99,"lostRate":99}}]})");
    // 99/99 would select 3 by the rules. The fixed value blocks that choice, yet is not itself
    // copied into kcpDup, which stays 1 rather than 2.
    EXPECT_EQ(settings()->kcpDup, 1);
    // The sink refers to the local lines, so the log is shut down before the ASSERT below, which
    // can return early.
    log->shutdown();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fix kcp dup exist:2"), std::string::npos);
}

TEST_F(ProcessingHandlerTest, SortOrders) {
    DupProcessingHandler dup;
    for (uint8_t d : {2, 5, 1}) {
        dup.addRule(d, false, false, 0, 0);
    }
    // True sorts ascending, turning 2, 5, 1 into 1, 2, 5; false gives the reverse.
    dup.sortRules(true);
    EXPECT_EQ(dup.rules()[0].dup, 1);
    EXPECT_EQ(dup.rules()[2].dup, 5);
    dup.sortRules(false);
    EXPECT_EQ(dup.rules()[0].dup, 5);
    EXPECT_EQ(dup.rules()[2].dup, 1);
}

}  // namespace
}  // namespace zvproxy
