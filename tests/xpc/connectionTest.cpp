#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/launchd/socketActivation.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/helperClient.h"
#include "tests/xpc/partialFrameClients.h"

namespace zvproxy::xpc {
namespace {

using namespace std::chrono_literals;

// The sanitizer's allocator keeps freed memory in quarantine and adds shadow
// memory, so resident sizes say nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizesMeanSomething = false;
#else
constexpr bool kResidentSizesMeanSomething = true;
#endif

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return xpctest::waitFor(done, limit);
}

using xpctest::connectRaw;
using xpctest::residentBytes;

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zvxpcXXXXXX";
        root = mkdtemp(pattern);
        chmod(root.c_str(), 0755);  // the nobody child must reach the socket
        socketPath = root + "/run/helper.sock";
        HelperListener bound = takeHelperListener(socketPath, "", 0666);
        ASSERT_GE(bound.fd, 0) << bound.error;
        listenFd = bound.fd;
        auto methods = std::make_shared<ExportedInterface>();
        (*methods)["getVersion:"] = [](const rapidjson::Value&, const Reply& reply) {
            reply("\"0.0.11\"");
            reply("\"twice\"");
        };
        (*methods)["getMessage:reply:"] = [](const rapidjson::Value&, const Reply& reply) { reply("null"); };
        (*methods)["echo:"] = [](const rapidjson::Value& args, const Reply& reply) {
            reply(args.Size() == 1 && args[0].IsString() ? "\"" + std::string(args[0].GetString()) + "\""
                                                         : "null");
        };
        (*methods)["hold:"] = [this](const rapidjson::Value&, const Reply& reply) {
            ++holds;
            waitFor([this] { return released.load(); });
            reply("\"held\"");
        };
        interface = methods;
        startListener();
    }
    // A new listener on the same socket, with the limits as they are now.
    void startListener() {
        if (listener) {
            listener->stop();
        }
        listener = std::make_unique<Listener>(
            listenFd,
            [this](const std::shared_ptr<Connection>& c) {
                PeerDecision decision = checkPeer(c->peer(), policy);
                if (!decision.admitted) {
                    ++refused;
                    return false;
                }
                c->setExportedInterface(interface);
                c->setInvalidationHandler([this] { ++invalidated; });
                return true;
            },
            limits,
            [this](const Connection&, const std::string& why) {
                std::lock_guard<std::mutex> lock(logMutex);
                limitLog.push_back(why);
            });
        listener->resume();
    }
    void TearDown() override {
        released = true;
        listener->stop();
        close(listenFd);
        std::filesystem::remove_all(root);
    }
    HelperClient::Options options() {
        HelperClient::Options o;
        o.socketPath = socketPath;
        o.timeout = std::chrono::milliseconds(3000);
        return o;
    }

    std::string root, socketPath;
    int listenFd = -1;
    PeerPolicy policy{"/nonexistent/Trimbly", "pondrake-test-nogroup"};
    std::shared_ptr<const ExportedInterface> interface;
    std::unique_ptr<Listener> listener;
    std::atomic<int> refused{0}, invalidated{0};
    std::atomic<int> holds{0};
    std::atomic<bool> released{false};
    ListenerLimits limits;
    std::mutex logMutex;
    std::vector<std::string> limitLog;

    size_t logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex);
        return static_cast<size_t>(
            std::count_if(limitLog.begin(), limitLog.end(),
                          [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
};

TEST_F(ConnectionTest, CallsAndRepliesAtMostOnce) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    HelperClient client(options());
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.getVersion().value_or(""), "0.0.11");
    EXPECT_EQ(client.call("echo:", "[\"abc\"]").value_or(""), "\"abc\"") << "the second reply was dropped";
    EXPECT_FALSE(client.getMessage("kAccStatusChangeMessageNotification")) << "null reply: no answer";
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(client.call("nosuch:", "[]"));
    EXPECT_EQ(client.lastError(), "unknown method");
    client.close();
    for (int i = 0; i < 100 && invalidated.load() == 0; ++i) {
        usleep(20000);
    }
    EXPECT_EQ(invalidated.load(), 1);
}

TEST_F(ConnectionTest, MalformedFrameClosesTheConnection) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    for (std::string bad : {encodeFrame("not json"), encodeFrame("{\"id\":\"x\",\"method\":\"getVersion:\"}"),
                            std::string("\x7f\xff\xff\xff", 4)}) {
        HelperClient probe(options());
        ASSERT_TRUE(probe.connect());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
        char c;
        struct timeval tv {
            3, 0
        };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Closed, at most after one frame with the reason it was refused.
        ssize_t got = 0;
        ssize_t n;
        while ((n = recv(fd, &c, 1, 0)) > 0) {
            got += n;
        }
        EXPECT_EQ(n, 0) << "closed";
        EXPECT_LT(got, 256) << "no answer beyond the refusal";
        close(fd);
        EXPECT_EQ(probe.getVersion().value_or(""), "0.0.11") << "other connections go on";
    }
}

// Nesting is bounded before anything walks the value: about 300 KB of
// brackets is refused with its reason (the connection closes) instead of
// exhausting the connection thread's stack; nesting at the limit is served.
TEST_F(ConnectionTest, DeeplyNestedCallIsRefusedWithItsReason) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    HelperClient other(options());
    ASSERT_TRUE(other.connect());
    const size_t deep = 150000;
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "well-formed" : "unterminated");
        HelperClient client(options());
        ASSERT_TRUE(client.connect());
        std::string args = "[" + std::string(deep, '[') + (closed ? std::string(deep, ']') : "") + "]";
        EXPECT_FALSE(client.call("echo:", args));
        EXPECT_EQ(client.lastError(), "JSON nested deeper than 64 levels");
        EXPECT_FALSE(client.connected());
    }
    // The call object and its args array are two levels: 62 more make 64,
    // which is served (echo answers null to an argument that is no text).
    HelperClient client(options());
    ASSERT_TRUE(client.connect());
    client.call("echo:", "[" + std::string(62, '[') + std::string(62, ']') + "]");
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.call("echo:", "[\"abc\"]").value_or(""), "\"abc\"");
    EXPECT_FALSE(client.call("echo:", "[" + std::string(63, '[') + std::string(63, ']') + "]"));
    EXPECT_EQ(client.lastError(), "JSON nested deeper than 64 levels");
    EXPECT_EQ(other.getVersion().value_or(""), "0.0.11") << "other connections go on";
}

// Calls of one client run one after another, but a call that takes its time
// holds up only its own client.
TEST_F(ConnectionTest, ASlowCallHoldsUpOnlyItsOwnClient) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    HelperClient slow(options());
    ASSERT_TRUE(slow.connect());
    std::optional<std::string> slowReply;
    std::thread caller([&] { slowReply = slow.call("hold:", "[]"); });
    ASSERT_TRUE(waitFor([this] { return holds.load() == 1; }));
    HelperClient other(options());
    ASSERT_TRUE(other.connect());
    EXPECT_EQ(other.getVersion().value_or(""), "0.0.11");
    released = true;
    caller.join();
    EXPECT_EQ(slowReply.value_or(""), "\"held\"");
    EXPECT_EQ(slow.getVersion().value_or(""), "0.0.11");
}

// More clients in slow calls than there are call threads: the threads stay
// few, the calls beyond them wait their turn, and every one is answered.
TEST_F(ConnectionTest, CallsBeyondTheCallThreadsWaitTheirTurn) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<HelperClient>> clients;
    std::vector<std::optional<std::string>> replies(kClients);
    std::vector<std::thread> callers;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<HelperClient>(options()));
        ASSERT_TRUE(clients.back()->connect());
    }
    for (int i = 0; i < kClients; ++i) {
        callers.emplace_back([&, i] {
            replies[static_cast<size_t>(i)] = clients[static_cast<size_t>(i)]->call("hold:", "[]");
        });
    }
    ASSERT_TRUE(waitFor([this] { return holds.load() == 4; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(holds.load(), 4) << "four call threads at most";
    released = true;
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(holds.load(), kClients);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.value_or(""), "\"held\"");
    }
}

// Clients that call and never read their (large) replies fill every call
// thread with a reply that cannot be written; after the send time-out their
// connections are closed and the other clients are served again.
TEST_F(ConnectionTest, ClientsThatReadNoRepliesAreClosedAfterTheSendTimeOut) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    limits.replyTimeout = 300ms;
    startListener();
    const std::string big = "[\"" + std::string(4 << 20, 'r') + "\"]";
    const std::string call = encodeFrame(R"({"id":1,"method":"echo:","args":)" + big + "}");
    std::vector<int> deaf;
    for (int i = 0; i < 4; ++i) {
        deaf.push_back(connectRaw(socketPath));
        ASSERT_GE(deaf.back(), 0);
        ASSERT_EQ(send(deaf.back(), call.data(), call.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(call.size()));
    }
    ASSERT_TRUE(waitFor([this] { return invalidated.load() == 4; })) << invalidated.load();
    HelperClient other(options());
    ASSERT_TRUE(other.connect());
    EXPECT_EQ(other.getVersion().value_or(""), "0.0.11");
    for (int fd : deaf) {
        close(fd);
    }
}

TEST_F(ConnectionTest, AClientBeyondTheCapIsClosedAndLogged) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    std::vector<int> held;
    for (size_t i = 0; i < limits.maxConnections; ++i) {
        held.push_back(connectRaw(socketPath));
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(waitFor([this] { return listener->connectionCount() == limits.maxConnections; }));
    HelperClient late(options());
    ASSERT_TRUE(late.connect());
    EXPECT_FALSE(late.getVersion()) << "closed without an answer";
    EXPECT_EQ(logged("32 connections already open"), 1u);
    EXPECT_EQ(invalidated.load(), 0) << "a client never admitted is never invalidated";
    close(held.back());
    held.pop_back();
    ASSERT_TRUE(waitFor([this] { return listener->connectionCount() < limits.maxConnections; }));
    HelperClient next(options());
    ASSERT_TRUE(next.connect());
    EXPECT_EQ(next.getVersion().value_or(""), "0.0.11") << "a freed place is taken again";
    for (int fd : held) {
        close(fd);
    }
}

// Fifty clients each announce a frame of the largest size and send 3 MiB of
// it. The listener keeps what it holds for them within its budget (32 MiB)
// by closing the connections that would go beyond it, so this process grows
// by less than 64 MiB where it held all of it before (about 200 MiB here, a
// gigabyte with whole frames), and once they have gone it is back within
// 16 MiB of where it started.
TEST_F(ConnectionTest, PartialFramesStayWithinTheBudgetAndAreGivenBack) {
    if (getuid() != 0) {
        GTEST_SKIP() << "root peers only";
    }
    constexpr size_t kClients = 50;
    constexpr size_t kBody = size_t{3} << 20;
    const size_t before = residentBytes();
    xpctest::PartialFrameClients clients;
    ASSERT_TRUE(clients.connect(socketPath, kClients));
    // Beyond the cap, connections are closed before their first byte is read.
    ASSERT_TRUE(
        waitFor([&] { return logged("connections already open") == kClients - limits.maxConnections; }));
    ASSERT_TRUE(clients.send(kBody, 30s));
    const size_t holding = clients.holding();
    const size_t during = residentBytes();
    EXPECT_GE(holding, 1u);
    EXPECT_LT(holding, limits.maxConnections) << "the budget closed some of the admitted ones";
    EXPECT_EQ(listener->connectionCount(), holding);
    EXPECT_LE(listener->budgetInUse(), limits.budget);
    EXPECT_EQ(logged("over the budget"), limits.maxConnections - holding);
    {
        HelperClient ordinary(options());
        ASSERT_TRUE(ordinary.connect());
        EXPECT_EQ(ordinary.getVersion().value_or(""), "0.0.11") << "an ordinary call needs no budget";
    }
    clients.closeAll();
    ASSERT_TRUE(waitFor([this] { return listener->connectionCount() == 0; }));
    EXPECT_EQ(listener->budgetInUse(), 0u);
    const size_t after = residentBytes();
    if (kResidentSizesMeanSomething) {
        EXPECT_LT(during, before + (size_t{64} << 20)) << "grew by " << ((during - before) >> 20) << " MiB";
        EXPECT_LT(after, before + (size_t{16} << 20)) << "kept " << ((after - before) >> 20) << " MiB";
    }
}

// A child that drops to nobody before it connects.
int runAsNobody(const std::string& socketPath, gid_t extraGroup) {
    pid_t pid = fork();
    if (pid == 0) {
        gid_t groups[1] = {extraGroup};
        if (setgroups(extraGroup == 0 ? 0 : 1, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        HelperClient::Options o;
        o.socketPath = socketPath;
        o.timeout = std::chrono::milliseconds(3000);
        HelperClient client(o);
        if (!client.connect()) {
            _exit(4);
        }
        _exit(client.getVersion() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConnectionTest, PeerCheck) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to drop to nobody";
    }
    EXPECT_EQ(runAsNobody(socketPath, 0), 1) << "nobody, not in the group: refused, no reply";
    EXPECT_EQ(refused.load(), 1);

    // In the group but not the authorised executable: still refused.
    struct group* nog = getgrnam("nogroup");
    if (nog == nullptr) {
        GTEST_SKIP() << "no group nogroup here";
    }
    policy = PeerPolicy{"/nonexistent/Trimbly", "nogroup"};
    startListener();
    EXPECT_EQ(runAsNobody(socketPath, nog->gr_gid), 1);
    EXPECT_EQ(refused.load(), 2);

    // In the group and running the authorised executable: admitted.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    policy.authorisedExecutable = std::string(self, static_cast<size_t>(n));
    EXPECT_EQ(runAsNobody(socketPath, nog->gr_gid), 0);
    EXPECT_EQ(refused.load(), 2);
}

TEST(PeerCheck, Decisions) {
    PeerPolicy policy{"/usr/local/bin/Trimbly", "pondrake-test-nogroup"};
    EXPECT_TRUE(checkPeer(PeerCredentials{getpid(), 0, 0}, policy).admitted);
    EXPECT_FALSE(checkPeer(PeerCredentials{-1, 0, 0}, policy).admitted);
    EXPECT_FALSE(checkPeer(PeerCredentials{getpid(), 1000, 1000}, policy).admitted);
}

TEST(SocketActivation, BindsOrRefusesThePath) {
    char pattern[] = "/tmp/zvsockXXXXXX";
    std::string root = mkdtemp(pattern);
    std::string path = root + "/a/b/helper.sock";
    HelperListener first = takeHelperListener(path, "", 0660);
    ASSERT_GE(first.fd, 0) << first.error;
    EXPECT_FALSE(first.activated);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    close(first.fd);
    HelperListener again = takeHelperListener(path, "", 0660);
    EXPECT_GE(again.fd, 0) << "a stale socket is replaced";
    close(again.fd);
    std::string file = root + "/plain";
    {
        FILE* f = fopen(file.c_str(), "w");
        fclose(f);
    }
    EXPECT_LT(takeHelperListener(file, "", 0660).fd, 0) << "a regular file is never removed";
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zvproxy::xpc
