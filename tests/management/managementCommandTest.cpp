/*
 * Exercises the session table, its serialised answers, the management socket and the console's
 * functions inside one process. The plain tests call the splitting, reporting, formatting and
 * parsing code directly; the fixture tests run a ManagementServer on its own io_context thread
 * while console functions on the test's thread exchange datagrams with it. The table and the
 * configuration are process-wide singletons, so the tests clear the one and put a changed
 * sessionSize back to 1000. While the engine thread runs, records are added through onEngine, so
 * they never race with a request being answered.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/sessionInfoManager.h"
#include "daemon/management/clientManagement.h"
#include "daemon/management/managementConsole.h"

namespace zvproxy {
namespace {

SessionInfoManager* table() {
    return SessionInfoManager::instance();
}

// Rewinds first because the writer left the position at the end of what it wrote. A read of zero
// bytes ends the loop, whether from end of file or an error.
std::string readAll(FILE* file) {
    std::rewind(file);
    std::string text;
    char chunk[512];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, got);
    }
    return text;
}

TEST(SessionListAnswer, SplitsIntoWholeMessagesAndEndsWithMarker) {
    table()->clear();
    // Above the 3000 records made below, so the table keeps them all and the final total can be
    // exact.
    ClientConfigure::instance()->sessionSize = 5000;
    for (uint32_t i = 0; i < 3000; ++i) {
        table()->createSessionInfo("tunnel", 0x0A000000 + i, static_cast<uint16_t>(1000 + i), 17,
                                   "name.example");
    }
    const auto datagrams = clientManagement::sessionListDatagrams(table()->getSessions(), 8192);
    // At least three list parts plus the marker, so record boundaries between parts are really
    // crossed.
    ASSERT_GT(datagrams.size(), 3u);
    // A lone 0xFF cannot be mistaken for a list part: as protobuf it is a varint cut off after its
    // first byte, which does not parse.
    EXPECT_EQ(datagrams.back(), std::string(1, '\xFF'));
    int total = 0;
    for (size_t i = 0; i + 1 < datagrams.size(); ++i) {
        EXPECT_LE(datagrams[i].size(), 8192u);
        proxyProto::SessionInfos part;
        ASSERT_TRUE(part.ParseFromString(datagrams[i]));
        ASSERT_GT(part.sessions_size(), 0);
        EXPECT_EQ(part.sessions(0).dstaddress(),
                  SessionInfoManager::addressText(0x0A000000 + total) + ":" + std::to_string(1000 + total));
        total += part.sessions_size();
    }
    EXPECT_EQ(total, 3000);

    table()->clear();
    const auto empty = clientManagement::sessionListDatagrams(table()->getSessions());
    // An empty table is still answered with two datagrams: a message without sessions, which
    // serialises to zero bytes, and the marker that tells the reader to stop.
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_TRUE(empty[0].empty());
    EXPECT_EQ(empty[1], std::string(1, '\xFF'));
    ClientConfigure::instance()->sessionSize = 1000;
}

TEST(SessionTableReport, JsonAndByteCounters) {
    table()->clear();
    table()->createSessionInfo("tunnel", 0x01020304, 443, 6, "a\"b");
    table()->createSessionInfo("tunnel", 0x01020304, 443, 6, "");
    // Both records share address, port and protocol, yet the expected report credits 10 and 20 to
    // the first one created and leaves the second at zero: one update counts for one record.
    table()->updateSessionBytes("1.2.3.4", 443, 0, 10, 20, 6);
    table()->updateSessionBytes("1.2.3.4", 443, 0, 1, 2, 17);  // protocol differs: no match
    EXPECT_EQ(
        table()->toJson(true),
        "{\"sessionInfo\":[{\"recvBytes\":10,\"sendBytes\":20,\"remotePort\":443,\"protocol\":6,"
        "\"dns\":\"a\\\"b\",\"area\":\"tunnel\",\"remoteAddress\":\"1.2.3.4\"},"
        "{\"recvBytes\":0,\"sendBytes\":0,\"remotePort\":443,\"protocol\":6,\"dns\":\"\",\"area\":\"tunnel\","
        "\"remoteAddress\":\"1.2.3.4\"}]}");
    EXPECT_EQ(table()->toJson(false), "{\"sessionInfo\":[]}");
    table()->clear();
}

// A running engine's management socket on its own io_context thread.
class ManagementSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        // A writable array, since mkdtemp replaces the X's in place.
        char dir[] = "/tmp/pondrakeMgmtXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        table()->clear();
        // The run directory does not exist yet; starting the server makes it, which lets a test
        // check its mode. The callback runs on the engine thread and stores command and text
        // joined, as in "21:debug".
        m_server = std::make_shared<ManagementServer>(
            m_io, m_dir + "/run", [this](uint32_t command, const std::string& p) {
                m_commands.push_back(std::to_string(command) + ":" + p);
            });
        // Started before the thread exists, so nothing else can touch the server or m_io during
        // the call.
        ASSERT_TRUE(m_server->start());
        m_thread = std::thread([this] { m_io.run(); });
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no thread, server
        // or directory; hence the checks here and on m_dir.
        if (m_thread.joinable()) {
            std::promise<void> done;
            // The server is stopped on the thread that runs its handlers, and the wait keeps the
            // promise alive until then. Only after that is the work guard dropped: while it is
            // held run() does not return, and the join would hang.
            boost::asio::post(m_io, [&] {
                m_server->stop();
                done.set_value();
            });
            done.get_future().wait();
            m_work.reset();
            m_thread.join();
        }
        table()->clear();
        if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir);
        }
    }
    // Runs fn on the engine thread and waits for it.
    template <typename Fn>
    void onEngine(Fn fn) {
        // The handler refers to fn and done in this stack frame, so the wait must stay. Called
        // from the engine thread itself it would block forever, as the handler could never run.
        std::promise<void> done;
        boost::asio::post(m_io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Puts all of the output stream ahead of the error stream, so the order in which the console
    // wrote between the two is lost. A caller that wants just the text leaves printed null.
    std::string listing(int* printed = nullptr) {
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        console::Target target;
        target.socketPath = m_server->socketPath();
        const int count = console::showSessionList(target, out, err);
        if (printed != nullptr) {
            *printed = count;
        }
        std::string text = readAll(out) + readAll(err);
        std::fclose(out);
        std::fclose(err);
        return text;
    }

    // Declared ahead of the guard and the server, which are built on it, so it is destroyed after
    // them.
    boost::asio::io_context m_io;
    // Keeps run() from returning whenever the engine has nothing pending.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{m_io.get_executor()};
    std::shared_ptr<ManagementServer> m_server;
    std::thread m_thread;
    std::string m_dir;
    // Written on the engine thread; a test copies it out through onEngine.
    std::vector<std::string> m_commands;
};

TEST_F(ManagementSocketTest, ConsoleListsTheSessionsOfTheEngine) {
    struct stat info {};
    ASSERT_EQ(::stat(m_server->socketPath().c_str(), &info), 0);
    // The mask drops the file type bits. Sending to a Unix socket needs write permission on it, so
    // 0600 under a 0700 directory shuts out other users before a datagram is sent.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((m_dir + "/run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    int printed = -1;
    std::string text = listing(&printed);
    EXPECT_EQ(printed, 0);
    char header[160];
    std::snprintf(header, sizeof(header), "%-10s %-22s %-15s %-20s %-10s %-10s %-20s\n", "Proto",
                  "Dst Address", "Area", "Connect Time", "NatOpen", "mtu", "Dns Info");
    // The number on the end line is not a row count: it is 0 for an empty table, and 1 both after
    // three rows and after 2500. The console's text is matched exactly.
    EXPECT_EQ(text, std::string(header) + "read messgae end: 0\n");

    onEngine([] {
        table()->createSessionInfo("tunnel", 0x01020304, 443, 6, "game.example");
        table()->createSessionInfo("local", 0x7F000001, 53, 17, "");
        table()->createSessionInfo("tunnel", 0x0A0B0C0D, 9000, 47, "");
    });
    text = listing(&printed);
    EXPECT_EQ(printed, 3);
    EXPECT_EQ(text.rfind(header, 0), 0u);
    // The connect time cannot be known beforehand, so the row is checked in two pieces, up to the
    // area and from NatOpen on. The 1 and 1400 were not passed to createSessionInfo; they are what
    // a new record starts with.
    EXPECT_NE(text.find("TCP        1.2.3.4:443            tunnel          "), std::string::npos) << text;
    EXPECT_NE(text.find(" 1          1400       game.example"), std::string::npos) << text;
    EXPECT_NE(text.find("UDP        127.0.0.1:53           local"), std::string::npos) << text;
    // Protocols 6 and 17 are printed by name, 47 as its number.
    EXPECT_NE(text.find("47         10.11.12.13:9000"), std::string::npos) << text;
    EXPECT_NE(text.find("read messgae end: 1\n"), std::string::npos) << text;
}

TEST_F(ManagementSocketTest, LongListArrivesWhole) {
    onEngine([] {
        // Raised before the records are made, so none is dropped. The names alone take 2500 x 29 =
        // 72500 bytes, far beyond one 8192-byte message as used in the splitting test.
        ClientConfigure::instance()->sessionSize = 5000;
        for (uint32_t i = 0; i < 2500; ++i) {
            table()->createSessionInfo("tunnel", 0x0A000000 + i, 7000, 17, "some.long.domain.name.example");
        }
    });
    int printed = -1;
    const std::string text = listing(&printed);
    EXPECT_EQ(printed, 2500);
    EXPECT_NE(text.find("read messgae end: 1\n"), std::string::npos);
    ClientConfigure::instance()->sessionSize = 1000;
}

TEST_F(ManagementSocketTest, RequestFromNobodyIsRefused) {
    onEngine([] { table()->createSessionInfo("tunnel", 0x01020304, 443, 6, "secret.example"); });
    const std::string path = m_server->socketPath();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 3 means the identity could not be changed, 1 that the send got through, 0 that it
        // was refused. _exit keeps the child from running the parent's test cleanup.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        FILE* sink = std::fopen("/dev/null", "w");
        const uint32_t command = 13;
        const int fd = console::sendManageCommand(&command, sizeof(command), path, sink);
        _exit(fd == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "nobody could reach the management socket";

    // A root process that claims another user's credentials is refused too.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // Binding with just the family makes Linux assign a unique abstract address. Without one the
    // server would have nowhere to reply, and the silence checked below would prove nothing.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)), 0);
    // 300000 microseconds, so the expected silence costs 0.3 seconds instead of blocking for good.
    timeval timeout{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof(to.sun_path) - 1);
    uint32_t command = 13;
    iovec part{&command, sizeof(command)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof(to);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    // The kernel lets a root process state a foreign uid and gid, so sendmsg succeeds and the
    // refusal has to come from the server's own check of the credentials.
    ucred claimed{getpid(), 65534, 65534};
    std::memcpy(CMSG_DATA(c), &claimed, sizeof(claimed));
    ASSERT_EQ(::sendmsg(fd, &message, 0), static_cast<ssize_t>(sizeof(command)));
    char reply[64];
    EXPECT_LT(::recv(fd, reply, sizeof(reply), 0), 0) << "an answer went to a foreign sender";
    ::close(fd);
    uint64_t refused = 0;
    onEngine([&] { refused = m_server->refused(); });
    // Exactly one: the child's attempt failed at the file permissions and never reached the
    // server's counter.
    EXPECT_EQ(refused, 1u);
}

TEST_F(ManagementSocketTest, EmptyAndShortDatagramsLeaveTheSocketServing) {
    const std::string path = m_server->socketPath();
    // Prefixes of a four-byte command, each too short to hold it, including a datagram with no
    // bytes at all.
    for (size_t length : {size_t{0}, size_t{1}, size_t{3}}) {
        const char bytes[4] = {13, 0, 0, 0};
        const int fd = console::sendManageCommand(bytes, length, path);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    console::Target target;
    target.socketPath = path;
    EXPECT_TRUE(console::setLogLevel(target, "debug"));
    EXPECT_FALSE(console::setLogLevel(target, std::string(61, 'x'), std::tmpfile()));
    onEngine([] { table()->createSessionInfo("tunnel", 0x01020304, 443, 6, ""); });
    int printed = -1;
    listing(&printed);
    EXPECT_EQ(printed, 1);
    EXPECT_EQ(m_server->socketPath(), path);
    std::vector<std::string> commands;
    onEngine([&] { commands = m_commands; });
    // The listing's answer arrives after the earlier datagrams were handled, so the copy is
    // complete. Neither the short datagrams, the 61-character level nor the list request itself
    // reached the callback.
    EXPECT_EQ(commands, (std::vector<std::string>{"21:debug"}));
}

TEST(ManagementConsole, NoEngineListening) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    console::Target target;
    target.socketPath = "/nonexistent-pondrake/management.sock";
    // Distinct from 0, which means an engine answered with an empty table.
    EXPECT_EQ(console::showSessionList(target, out, err), -1);
    const std::string text = readAll(err);
    EXPECT_NE(text.find("send manage command failed!"), std::string::npos);
    std::fclose(out);
    std::fclose(err);
}

TEST(ManagementConsole, Formatting) {
    char buffer[64];
    // Units step by 1024 and a value below that carries no letter; 1572864 is 1.5 x 1048576, hence
    // 1.50M.
    const std::vector<std::pair<uint64_t, std::string>> sizes = {{1023, "1023.00"},
                                                                 {1024, "1.00K"},
                                                                 {1073741824, "1.00G"},
                                                                 {1099511627776ull, "1.00T"},
                                                                 {1572864, "1.50M"}};
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(std::string(console::formatByteSize(bytes, buffer, sizeof(buffer))), text) << bytes;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    // A port of zero is left out, while the brackets around an IPv6 address stay.
    EXPECT_STREQ(console::formatSockAddr(reinterpret_cast<sockaddr*>(&v6), buffer, sizeof(buffer)), "[::1]");
    v6.sin6_port = htons(8080);
    EXPECT_STREQ(console::formatSockAddr(reinterpret_cast<sockaddr*>(&v6), buffer, sizeof(buffer)),
                 "[::1]:8080");
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(0x7F000001);
    EXPECT_STREQ(console::formatSockAddr(reinterpret_cast<sockaddr*>(&v4), buffer, sizeof(buffer)),
                 "127.0.0.1");
    EXPECT_EQ(console::formatSockAddr(nullptr, buffer, sizeof(buffer)), nullptr);
    // Zero stands for no time and gives null, so a caller has to check before printing.
    EXPECT_EQ(console::formatLocalTime(0, buffer), nullptr);
    EXPECT_NE(console::formatLocalTime(1700000000, buffer), nullptr);
    EXPECT_STREQ(console::protocolName(47, buffer, sizeof(buffer)), "47");

    console::SessionDescription session;
    // Begins with a UTF-8 byte order mark, which the parser must skip. The two flags arrive in
    // different forms, true and 1, and both must read as set.
    const std::string document =
        "\xEF\xBB\xBF{\"session\":{\"area\":\"tunnel\",\"dnsInfo\":\"d\",\"dstAddress\":\"1.2.3.4:5\","
        "\"mtu\":1400,"
        "\"proxyType\":2,\"isNatOpen\":true,\"isScramble\":1,\"connectTime\":1700000000}}";
    console::parseSessionJson(document.data(), document.size(), session);
    EXPECT_EQ(session.area, "tunnel");
    EXPECT_EQ(session.dstAddress, "1.2.3.4:5");
    EXPECT_EQ(session.mtu, 1400);
    EXPECT_EQ(session.proxyType, 2);
    EXPECT_TRUE(session.natOpen);
    EXPECT_TRUE(session.scramble);
    EXPECT_EQ(session.connectTime, 1700000000u);
    // Reuses the filled session on purpose: input that does not parse must reset the fields, or
    // the values of the previous session would show through.
    console::parseSessionJson("not json", 8, session);
    EXPECT_TRUE(session.area.empty());
    EXPECT_FALSE(session.natOpen);
}

}  // namespace
}  // namespace zvproxy
