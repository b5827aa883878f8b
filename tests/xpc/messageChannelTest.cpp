/*
 * Checks a directory used as a message channel: MessageChannel keeps the latest message of each
 * identifier in its own file, and MessageWatcher reports the identifiers as files are put in
 * place. The tests work on real files, looking at modes, links and leftovers as well as at what
 * read returns. Each test gets a fresh temporary root. The channel directory below it does not
 * exist at first, so a test that needs it writes a seed message or creates the path itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/messageChannel.h"

namespace zvproxy {
namespace {

class MessageChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/zvchannelXXXXXX";
        root = mkdtemp(pattern);
        dir = root + "/group/kProxyConfigHelperMessage";
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root, dir;
};

TEST_F(MessageChannelTest, WriteReplaceReadClear) {
    MessageChannel channel(dir, "");
    // Nothing has created the directory yet; reading then gives no value.
    EXPECT_FALSE(channel.read("kAccLogMessageNotification"));
    ASSERT_TRUE(channel.write("kAccLogMessageNotification", "\"one\""));
    ASSERT_TRUE(channel.write("kAccLogMessageNotification", "\"two\""));
    EXPECT_EQ(channel.read("kAccLogMessageNotification").value_or(""), "\"two\"");
    EXPECT_TRUE(std::filesystem::exists(dir + "/kAccLogMessageNotification.archive"));
    size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";

    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so those must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat((dir + "/kAccLogMessageNotification.archive").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    channel.clear();
    EXPECT_FALSE(channel.read("kAccLogMessageNotification"));
}

TEST_F(MessageChannelTest, IdentifiersArePlainNames) {
    MessageChannel channel(dir, "");
    for (const char* bad : {"", "../escape", "a/b", ".hidden", "x y"}) {
        EXPECT_FALSE(channel.write(bad, "1")) << bad;
        EXPECT_FALSE(channel.read(bad)) << bad;
    }
    // From the channel directory, "../escape" would land exactly here.
    EXPECT_FALSE(std::filesystem::exists(root + "/group/escape.archive"));
}

TEST_F(MessageChannelTest, LinksAreNeverFollowed) {
    MessageChannel channel(dir, "");
    // The write creates the directory, so that the link can be planted in it.
    ASSERT_TRUE(channel.write("seed", "1"));
    std::string target = root + "/target";
    { std::ofstream(target) << "secret of someone else"; }
    ASSERT_EQ(symlink(target.c_str(), (dir + "/kAccLogMessageNotification.archive").c_str()), 0);
    EXPECT_FALSE(channel.read("kAccLogMessageNotification")) << "a planted link is not read through";
    ASSERT_TRUE(channel.write("kAccLogMessageNotification", "\"new\""));
    std::ifstream in(target);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "secret of someone else") << "the write replaced the link, not its target";
    EXPECT_EQ(channel.read("kAccLogMessageNotification").value_or(""), "\"new\"");
}

TEST_F(MessageChannelTest, DirectoryLinkAndLooseModesAreHandled) {
    std::filesystem::create_directories(root + "/elsewhere");
    std::filesystem::create_directories(root + "/group");
    // The last component of the channel path is itself the link here, unlike the linked message
    // file in the test before.
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), dir.c_str()), 0);
    MessageChannel linked(dir, "");
    EXPECT_FALSE(linked.write("kAccLogMessageNotification", "1")) << "a linked directory is refused";
    EXPECT_TRUE(std::filesystem::is_empty(root + "/elsewhere"));

    std::string loose = root + "/loose";
    ASSERT_EQ(mkdir(loose.c_str(), 0777), 0);
    // mkdir's mode is cut down by the umask, so chmod is needed to make the directory really
    // writable by all.
    ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
    MessageChannel channel(loose, "");
    ASSERT_TRUE(channel.write("a", "1"));
    struct stat st {};
    ASSERT_EQ(stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "a directory writable by others is closed first";
}

TEST_F(MessageChannelTest, WatcherSeesEachRename) {
    MessageChannel channel(dir, "");
    // Written before the watcher starts: the directory then exists, and "seed" must not show up
    // among the identifiers seen.
    ASSERT_TRUE(channel.write("seed", "1"));
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
    // The callback uses the mutex, the condition variable and the vector by reference; they are
    // declared first so that they outlive the watcher.
    MessageWatcher watcher(dir, [&](const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(id);
        cv.notify_all();
    });
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(channel.write("kAccStatusChangeMessageNotification", "{\"status\":3}"));
    ASSERT_TRUE(channel.write("kAccLogMessageNotification", "\"x\""));
    std::unique_lock<std::mutex> lock(mutex);
    // The wait releases the mutex, which lets the callback append. The predicate is tested first,
    // so notifications that came before the wait still count.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2; }));
    // The whole vector is compared, so the order matters and an extra entry, such as one for a
    // temporary file, would fail.
    EXPECT_EQ(seen, (std::vector<std::string>{"kAccStatusChangeMessageNotification",
                                              "kAccLogMessageNotification"}));
}

}  // namespace
}  // namespace zvproxy
