/*
 * Sends lines through the PLOG macros and inspects what the PlumoLog singleton passes to its
 * callback. The logger is shared by all tests, and an init while it is running leaves the first
 * callback in place, so a new callback needs a shutdown first. The fixture does this around its
 * tests and collects the lines in m_lines.
 */
#include "daemon/common/plumoLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace zvproxy {
namespace {

class PlumoLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log()->shutdown();
        log()->init([this](const std::string& line) { m_lines.push_back(line); });
    }
    // The callback captures this fixture, so it must be gone before the fixture is destroyed.
    void TearDown() override { log()->shutdown(); }
    static PlumoLog* log() { return Singleton<PlumoLog>::instance(); }

    std::vector<std::string> m_lines;
};

TEST_F(PlumoLogTest, LineFormatSeenByCallback) {
    PLOG_WARN("hello %d", 42);
    ASSERT_EQ(m_lines.size(), 1u);
    // The newline belongs to the line the callback gets, and the level is spelled out as
    // "warning".
    std::regex shape(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[proxy\] \[warning\] hello 42\n$)");
    EXPECT_TRUE(std::regex_match(m_lines[0], shape)) << m_lines[0];
}

TEST_F(PlumoLogTest, LevelsFilterAndSetLevelApplies) {
    PLOG_DEBUG("hidden");
    EXPECT_TRUE(m_lines.empty());
    log()->setLevel(1);
    PLOG_DEBUG("shown");
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_NE(m_lines[0].find("[debug] shown"), std::string::npos);
    // Level 6 lies above error, so nothing passes, and the one line counted below is still
    // "shown".
    log()->setLevel(6);
    PLOG_ERROR("silenced");
    PLOG_WARN("silenced");
    PLOG_INFO("silenced");
    PLOG_DEBUG("silenced");
    PLOG_TRACE("silenced");
    EXPECT_EQ(m_lines.size(), 1u);
}

TEST_F(PlumoLogTest, FreshInitStartsAtInfoWhateverWasSetBefore) {
    log()->setLevel(1);
    log()->shutdown();
    std::vector<std::string> other;
    log()->init([&other](const std::string& line) { other.push_back(line); });
    PLOG_DEBUG("below info");
    PLOG_INFO("at info");
    // Had level 1 survived the shutdown, the debug line would have made this 2.
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].find("[info] at info"), std::string::npos);
    EXPECT_TRUE(m_lines.empty());
}

TEST_F(PlumoLogTest, LongTextIsCutAt4095) {
    std::string big(5000, 'x');
    PLOG_INFO("%s", big.c_str());
    ASSERT_EQ(m_lines.size(), 1u);
    auto pos = m_lines[0].find("] x");
    ASSERT_NE(pos, std::string::npos);
    // pos points at the closing bracket, so adding 2 skips it and the space. The newline comes
    // after the cut and is not part of the 4095.
    EXPECT_EQ(m_lines[0].substr(pos + 2), std::string(4095, 'x') + "\n");
}

TEST_F(PlumoLogTest, SecondInitKeepsFirstCallbackUntilShutdown) {
    std::vector<std::string> other;
    log()->init([&other](const std::string& line) { other.push_back(line); });
    PLOG_INFO("one");
    EXPECT_EQ(m_lines.size(), 1u);
    EXPECT_TRUE(other.empty());
    log()->shutdown();
    PLOG_INFO("dropped");
    log()->init([&other](const std::string& line) { other.push_back(line); });
    PLOG_INFO("two");
    EXPECT_EQ(m_lines.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].find("[info] two"), std::string::npos);
}

TEST_F(PlumoLogTest, CallbackThatLogsDoesNotDeadlock) {
    log()->shutdown();
    int depth = 0;
    log()->init([&](const std::string& line) {
        m_lines.push_back(line);
        // Only the first call logs again; without the guard each nested line would cause another.
        // A logger that held a plain mutex during the callback would hang here.
        if (depth++ == 0) {
            PLOG_INFO("nested");
        }
    });
    PLOG_INFO("outer");
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_NE(m_lines[0].find("outer"), std::string::npos);
    EXPECT_NE(m_lines[1].find("nested"), std::string::npos);
}

TEST(PlumoLogParseLevel, Table) {
    struct Case {
        const char* name;
        int level;
    } cases[] = {{"DEBUG", 1}, {"TRACE", 1}, {"INFO", 2},  {"WARN", 3}, {"ERROR", 4},
                 {"ERR", 4},   {"FATAL", 4}, {"trace", 2}, {"", 2},     {"warn", 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(PlumoLog::parseLevel(c.name), c.level) << c.name;
    }
}

TEST(PlumoLogBeforeInit, DropsSilently) {
    // Tests that ran earlier may have used the logger; the shutdown gives the state of having no
    // callback whatever the order.
    Singleton<PlumoLog>::instance()->shutdown();
    PLOG_ERROR("nobody hears %s", "this");
    SUCCEED();
}

}  // namespace
}  // namespace zvproxy
