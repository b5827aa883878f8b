/*
 * Checks the process-wide logger: severity names, where a log file may be opened, what a record
 * looks like on disk, and who may read it. File tests work in a fresh temporary directory: they
 * enable the file, log through the macros, flush, and read the files back. Since there is one
 * logger for all tests, the fixture disables the file before it deletes the directory. The file
 * number grows with each enabling in the same directory, so sorted names give the order of
 * writing.
 */
#include "daemon/common/logger.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/sources/record_ostream.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zvproxy {
namespace {

namespace fs = std::filesystem;

TEST(LoggerTest, SeverityNames) {
    const std::vector<std::pair<int, const char*>> table = {
        {0, "trace"}, {1, "debug"}, {2, "info"}, {3, "warning"}, {4, "error"}, {5, "fatal"},
    };
    for (const auto& [value, name] : table) {
        ASSERT_NE(Logger::severityName(value), nullptr) << value;
        EXPECT_STREQ(Logger::severityName(value), name);
        EXPECT_STREQ(severity_level_names[value], name);
        // Widens character by character, which is enough because the names are plain ASCII.
        std::wstring wide(name, name + std::char_traits<char>::length(name));
        EXPECT_EQ(std::wstring(Logger::severityWideName(value)), wide);

        std::ostringstream narrowOut;
        narrowOut << static_cast<Logger::severity_level>(value);
        EXPECT_EQ(narrowOut.str(), name);
        std::wostringstream wideOut;
        wideOut << static_cast<Logger::severity_level>(value);
        EXPECT_EQ(wideOut.str(), wide);
    }
    // Covers both sides of the valid range 0 to 5, with 6 as the first value past fatal. The last
    // entry is the smallest int, written as a subtraction because 2147483648 does not fit an int.
    for (int outside : {-1, 6, 7, 100, -2147483647 - 1}) {
        EXPECT_EQ(Logger::severityName(outside), nullptr) << outside;
        EXPECT_EQ(Logger::severityWideName(outside), nullptr) << outside;
        std::ostringstream out;
        out << static_cast<Logger::severity_level>(outside);
        // A value without a name is streamed as its number, so the null from the lookup never
        // reaches the stream.
        EXPECT_EQ(out.str(), std::to_string(outside));
    }
    EXPECT_EQ(sizeof(severity_level_names[0]), 8u);
}

TEST(LoggerTest, OneInstance) {
    EXPECT_EQ(&Logger::instance(), &Logger::instance());
    EXPECT_EQ(&Logger::instance().source(), &Logger::instance().source());
    EXPECT_STREQ(Logger::kDefaultDirectory, "/var/log/com.vorel.Pondrake.helper/");
}

// Owns a temporary directory for each test. Log files go to its "logs" subdirectory, the only
// place readLog and logFiles look, so a test that uses them must first have that directory
// created.
class LoggerFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zvLoggerTest.XXXXXX").string();
        // mkdtemp writes the final name into the string's own buffer, so the path is taken from it
        // only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // Goes first so that the logger has let go of its file before the directory is removed.
        Logger::instance().disableFile();
        std::error_code ec;
        // The error-code form keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(m_dir, ec);
    }
    // The text of every log file, oldest file first.
    std::string readLog() const {
        // Records may still be buffered, and the files are read through separate streams, so they
        // must be written out first.
        Logger::instance().flush();
        std::stringstream text;
        for (const std::string& name : logFiles()) {
            std::ifstream in(m_dir / "logs" / name);
            text << in.rdbuf();
        }
        return text.str();
    }
    std::vector<std::string> logFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir / "logs")) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order; the two-digit numbers in the names sort by
        // age.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
};

TEST_F(LoggerFileTest, RefusesRelativeDirectories) {
    fs::path cwd = fs::current_path();
    // A relative path accepted by mistake would be created under the current directory. Moving
    // into the empty temporary one lets the emptiness check below catch it.
    fs::current_path(m_dir);
    // None of these starts with a slash. "~/log" belongs here too, as only a shell expands the
    // tilde.
    for (const char* relative : {"", "log", "./log", "log/../x", "~/log"}) {
        std::string error;
        EXPECT_FALSE(Logger::instance().enableFile(relative, Logger::trace, &error)) << relative;
        EXPECT_NE(error.find("absolute"), std::string::npos) << error;
    }
    ZV_TUN_LOG(error) << "no file for this record";
    EXPECT_TRUE(fs::is_empty(m_dir));
    // The temporary directory is about to be deleted, and later tests need a current directory
    // that exists.
    fs::current_path(cwd);
}

TEST_F(LoggerFileTest, RefusesAFileOrAPatternAsDirectory) {
    std::ofstream(m_dir / "plain").put('x');
    // A plain file, a path below a plain file, and a name with %2N, which Boost.Log reads as a
    // file counter in a name pattern.
    for (const fs::path& bad : {m_dir / "plain", m_dir / "plain" / "below", m_dir / "a%2Nb"}) {
        std::string error;
        EXPECT_FALSE(Logger::instance().enableFile(bad.string(), Logger::trace, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    // The refusal has to come before any directory is created.
    EXPECT_FALSE(fs::exists(m_dir / "a%2Nb"));
}

TEST_F(LoggerFileTest, WritesRecordsWithSeverityFileAndLine) {
    ASSERT_TRUE(Logger::instance().enableFile((m_dir / "logs").string()));
    // Must stay directly above the macro call, because the record is expected to carry that line's
    // number.
    int line = __LINE__ + 1;
    ZV_TUN_LOG(warning) << "Frame=" << 512 << "/" << 2048;
    ZV_TUN_ERROR << "TUN Read Error: cannot read prefix";
    BOOST_LOG(Logger::instance().source()) << "plain record";

    std::string text = readLog();
    std::string where = std::string("[") + __FILE__ + ":" + std::to_string(line) + "] ";
    EXPECT_NE(text.find("] [warning] " + where + "Frame=512/2048\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [error] ["), std::string::npos) << text;
    EXPECT_NE(text.find("TUN Read Error: cannot read prefix\n"), std::string::npos) << text;
    // A record opened without a severity is at the default, info.
    EXPECT_NE(text.find("] [info] plain record\n"), std::string::npos) << text;
    // Lines start with a time stamp.
    EXPECT_EQ(text.rfind("[20", 0), 0u) << text;
}

TEST_F(LoggerFileTest, MinimumSeverityAndNoFormattingOfRejectedRecords) {
    ASSERT_TRUE(Logger::instance().enableFile((m_dir / "logs").string(), Logger::warning));
    int evaluated = 0;
    // Counts how often the streamed operands are evaluated, which shows whether a rejected record
    // costs any formatting.
    auto count = [&evaluated] { return ++evaluated; };
    ZV_TUN_LOG(info) << "hidden " << count();
    ZV_TUN_LOG(debug) << "hidden " << count();
    EXPECT_EQ(evaluated, 0);
    // Passes the warning threshold, so the counter runs for the first time and the file shows 1.
    ZV_TUN_LOG(fatal) << "shown " << count();
    EXPECT_EQ(evaluated, 1);
    std::string text = readLog();
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_NE(text.find("shown 1"), std::string::npos) << text;
}

TEST_F(LoggerFileTest, DisableStopsWritingAndReEnableStartsTheNextFile) {
    ASSERT_TRUE(Logger::instance().enableFile((m_dir / "logs").string()));
    ZV_TUN_INFO << "first";
    Logger::instance().disableFile();
    // Dropped, not kept for later: the text must be missing even after the file is enabled again.
    ZV_TUN_INFO << "while disabled";
    ASSERT_TRUE(Logger::instance().enableFile((m_dir / "logs").string()));
    ZV_TUN_INFO << "second";
    std::string text = readLog();
    EXPECT_NE(text.find("first"), std::string::npos) << text;
    EXPECT_EQ(text.find("while disabled"), std::string::npos) << text;
    EXPECT_NE(text.find("second"), std::string::npos) << text;
    // Each enabling starts the next numbered file; nothing else is written there.
    EXPECT_EQ(logFiles(), (std::vector<std::string>{"HarnvikVpn00.log", "HarnvikVpn01.log"}));
}

// The records name the account and the device: the directory and every log
// file in it, one left by an earlier run included, are for root and the
// group only.
TEST_F(LoggerFileTest, LogsAreForRootAndTheGroupOnly) {
    fs::create_directories(m_dir / "logs");
    // The directory and the older file start out readable by others, so the modes checked below
    // can only come from enableFile tightening them.
    fs::permissions(m_dir / "logs", fs::perms::all);
    std::ofstream(m_dir / "logs" / "HarnvikVpn00.log") << "older\n";
    fs::permissions(m_dir / "logs" / "HarnvikVpn00.log", static_cast<fs::perms>(0644));
    // Only root can give files to another group, so ownership is checked only then; the modes are
    // checked for any user.
    const bool root = ::geteuid() == 0;
    // A group that every Debian system has stands in for the product's.
    ASSERT_TRUE(Logger::instance().enableFile((m_dir / "logs").string(), Logger::trace, nullptr, "nogroup"));
    ZV_TUN_INFO << "account u1 serial 0123";
    Logger::instance().flush();
    // The older file 00 is kept and the new records go to 01, so the loop below checks one of
    // each.
    ASSERT_EQ(logFiles().size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "logs").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
    // the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    for (const std::string& name : logFiles()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::stat((m_dir / "logs" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, ::getgrnam("nogroup")->gr_gid) << "the group's";
        }
    }
    // Ends logging to the first directory before the same logger is pointed at another.
    Logger::instance().disableFile();

    // A directory shared with other files keeps its own mode; our files in it
    // are still closed.
    fs::create_directories(m_dir / "shared");
    fs::permissions(m_dir / "shared", static_cast<fs::perms>(0755));
    // This foreign file must exist before enabling, since it is what makes the directory a shared
    // one.
    std::ofstream(m_dir / "shared" / "other.log") << "not ours\n";
    ASSERT_TRUE(Logger::instance().enableFile((m_dir / "shared").string()));
    ZV_TUN_INFO << "record";
    Logger::instance().flush();
    ASSERT_EQ(::stat((m_dir / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Numbering starts at 00 again because it goes by the directory, which holds no log of ours
    // yet.
    ASSERT_EQ(::stat((m_dir / "shared" / "HarnvikVpn00.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace zvproxy
