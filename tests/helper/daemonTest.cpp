// The daemon as a process: socket-activated by systemd-socket-activate inside
// a network namespace of its own, with every path in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify/messageChannel.h"
#include "platform/xpc/helperClient.h"
#include "tests/xpc/partialFrameClients.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program, answers its exit status and standard output.
int run(const std::vector<std::string>& argv, std::string* out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buffer[4096];
    ssize_t n;
    out->clear();
    while ((n = read(pipefd[0], buffer, sizeof(buffer))) > 0) {
        out->append(buffer, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root (network namespace, nobody client)";
        }
        // The test command installs both (packages systemd and util-linux):
        // a missing one is a broken set-up, not a reason to test nothing.
        ASSERT_EQ(access("/usr/bin/systemd-socket-activate", X_OK), 0)
            << "systemd-socket-activate missing (Debian package systemd)";
        ASSERT_EQ(access("/usr/bin/unshare", X_OK), 0) << "unshare missing (Debian package util-linux)";
        char pattern[] = "/tmp/zvdaemonXXXXXX";
        root = mkdtemp(pattern);
        chmod(root.c_str(), 0755);
        std::filesystem::create_directories(root + "/run");
        chmod((root + "/run").c_str(), 0755);
        socketPath = root + "/run/helper.sock";
        messageDir = root + "/group/kProxyConfigHelperMessage";
        logPath = root + "/daemon.log";
        { std::ofstream(root + "/resolv.conf") << "nameserver 10.53.0.1\nnameserver 10.53.0.2\n"; }
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) {
            std::filesystem::remove_all(root);
        }
    }

    // activated: through systemd-socket-activate, which starts the daemon at
    // the first connection (as the socket unit does); else the daemon binds
    // the socket itself.
    // extra: more members of the settings object (each followed by a comma).
    void launch(double launchCheck, double slice, bool activated = true,
                const std::string& extra = "\"engine\":\"fake\",") {
        std::ofstream(root + "/helper.json")
            << "{\"socket_path\":\"" << socketPath << "\",\"message_dir\":\"" << messageDir
            << "\",\"resolver_path\":\"" << root << "/resolv.conf\"," << extra << "\"log_stderr\":true,"
            << "\"launch_check_seconds\":" << launchCheck << ",\"run_slice_seconds\":" << slice << "}";
        started = Clock::now();
        // The engine stand-in is only in the test build of the daemon.
        const char* daemon = extra.find("\"fake\"") != std::string::npos ? HELPER_FAKE_DAEMON : HELPER_DAEMON;
        pid = fork();
        if (pid == 0) {
            int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            std::string settings = root + "/helper.json";
            if (activated) {
                execl("/usr/bin/unshare", "unshare", "--net", "--", "/usr/bin/systemd-socket-activate", "-l",
                      socketPath.c_str(), daemon, "--settings", settings.c_str(), nullptr);
            } else {
                execl("/usr/bin/unshare", "unshare", "--net", "--", daemon, "--settings", settings.c_str(),
                      nullptr);
            }
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socketPath); }, 5s)) << "no socket";
        // A daemon that binds its own socket has started its clock by now.
        started = Clock::now();
    }
    template <typename F>
    bool waitFor(F condition, std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }
    // The exit status, or -1 when it is still running after the timeout.
    int waitExit(std::chrono::milliseconds timeout) {
        int status = 0;
        bool gone = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
        if (!gone) {
            return -1;
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    std::string ctl(std::vector<std::string> args, int* code = nullptr) {
        std::vector<std::string> argv = {HELPERCTL, "--socket", socketPath, "--messages", messageDir};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int status = run(argv, &out);
        if (code != nullptr) {
            *code = status;
        }
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    std::unique_ptr<xpc::HelperClient> client() {
        xpc::HelperClient::Options options;
        options.socketPath = socketPath;
        options.timeout = 5s;
        auto c = std::make_unique<xpc::HelperClient>(options);
        // The socket's file appears a moment before it listens: a connection
        // refused in between is tried again.
        EXPECT_TRUE(waitFor([&] { return c->connect(); }, 3s)) << c->lastError();
        return c;
    }
    double secondsSinceLaunch() { return std::chrono::duration<double>(Clock::now() - started).count(); }

    std::string root, socketPath, messageDir, logPath;
    pid_t pid = -1;
    Clock::time_point started;
};

TEST_F(DaemonTest, VersionThenQuitsAfterTheLastClient) {
    launch(5.0, 2.0);
    EXPECT_EQ(ctl({"version"}), "0.0.11");
    auto left = Clock::now();
    int status = waitExit(5s);
    EXPECT_EQ(status, 0);
    double after = std::chrono::duration<double>(Clock::now() - left).count();
    EXPECT_LE(after, 3.5) << "quits within one 2 s run-loop slice of the last client leaving (with a margin)";
    std::string log = readAll(logPath);
    EXPECT_NE(log.find("wlm-helper: invalidationHandler shouldQuit"), std::string::npos);
    EXPECT_NE(log.find("wlm-helper:getVersion:"), std::string::npos);
    EXPECT_NE(log.find("socket activation"), std::string::npos) << log;
    EXPECT_NE(log.find("wlm-helper: main func"), std::string::npos);
}

TEST_F(DaemonTest, NoClientQuitsAfterTheLaunchCheck) {
    launch(5.0, 2.0, false);
    int status = waitExit(10s);
    double at = secondsSinceLaunch();
    EXPECT_EQ(status, 0);
    EXPECT_GE(at, 4.8);
    EXPECT_LE(at, 8.0) << "launch check at 5 s, then at most one 2 s slice (and a margin for a loaded host)";
    std::string log = readAll(logPath);
    EXPECT_NE(log.find("wlm-helper: connectionCheckOnLaunch shouldQuit"), std::string::npos);
    EXPECT_NE(log.find("bound here"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(socketPath + ".tmp"));
}

TEST_F(DaemonTest, TwoClientsTheFirstLeaving) {
    launch(0.5, 0.25);
    auto first = client();
    auto second = client();
    ASSERT_EQ(first->getVersion().value_or(""), "0.0.11");
    ASSERT_EQ(second->getVersion().value_or(""), "0.0.11");
    first->close();
    // Several slices and the launch check pass: the second client keeps it.
    EXPECT_EQ(waitExit(1500ms), -1);
    EXPECT_EQ(second->getVersion().value_or(""), "0.0.11");
    second->close();
    EXPECT_EQ(waitExit(3s), 0);
}

TEST_F(DaemonTest, NobodyIsRefused) {
    launch(5.0, 0.25);
    auto holder = client();
    chmod(socketPath.c_str(), 0666);  // let the peer check, not the file mode, decide
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        xpc::HelperClient::Options options;
        options.socketPath = socketPath;
        options.timeout = 3s;
        xpc::HelperClient c(options);
        if (!c.connect()) {
            _exit(4);
        }
        _exit(c.getVersion() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "connected, then closed unanswered";
    EXPECT_TRUE(waitFor(
        [&] { return readAll(logPath).find("refused connection from pid") != std::string::npos; }, 3s));
    EXPECT_EQ(holder->getVersion().value_or(""), "0.0.11");
    EXPECT_TRUE(alive());
}

// Collects every status record as it is renamed into place.
class StatusRecorder {
  public:
    explicit StatusRecorder(const std::string& dir)
        : m_channel(dir, ""), m_watcher(dir, [this](const std::string& id) {
              if (id != "kAccStatusChangeMessageNotification") {
                  return;
              }
              auto text = m_channel.read(id);
              std::lock_guard<std::mutex> lock(m_mutex);
              if (text && (m_records.empty() || m_records.back() != *text)) {
                  m_records.push_back(*text);
              }
              m_cv.notify_all();
          }) {}
    bool start() {
        std::filesystem::create_directories(m_channel.directory());
        return m_watcher.start();
    }
    bool waitFor(const std::string& record, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            return std::find(m_records.begin(), m_records.end(), record) != m_records.end();
        });
    }
    void reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

  private:
    MessageChannel m_channel;
    MessageWatcher m_watcher;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_records;
};

// Every status record the daemon wrote, in order: the channel keeps only the latest (two records in quick
// succession can reach a reader as one), the log keeps each one.
std::vector<int> loggedStatuses(const std::string& logPath) {
    std::vector<int> out;
    std::istringstream lines(readAll(logPath));
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find("status: {");
        if (at == std::string::npos) {
            continue;
        }
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseStopWhenDoneFlag>(line.c_str() + at + 8);
        if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("status") && doc["status"].IsInt()) {
            out.push_back(doc["status"].GetInt());
        }
    }
    return out;
}

void writeDocuments(const std::string& root) {
    std::ofstream(root + "/start.json")
        << R"({"client":{"username":"u1","password":"start-secret","client_type":8},"server":{"address":"10.0.0.1"}})";
    std::ofstream(root + "/divert.json")
        << R"({"divert":{"apiVersion":2,"password":"divert-secret"},"cn2":{}})";
}

// Fifty clients each announce a 16 MiB frame and send 3 MiB of it. The daemon
// closes those beyond 32 connections and those that would take its buffers
// past 32 MiB, logging each, grows by less than 64 MiB meanwhile, answers an
// ordinary client all along, and is back within 16 MiB of where it started
// once they have gone. (The sanitizer build's allocator keeps freed memory
// and adds shadow memory, so sizes are checked only in the plain build.)
TEST_F(DaemonTest, ClientsHoldingPartialFramesCostABoundedAmountAndGiveItBack) {
    launch(5.0, 0.25, false);
    auto holder = client();
    ASSERT_EQ(holder->getVersion().value_or(""), "0.0.11");
    const size_t before = xpctest::residentBytes(pid);
    ASSERT_GT(before, 0u);
    xpctest::PartialFrameClients clients;
    ASSERT_TRUE(clients.connect(socketPath, 50));
    // With the ordinary client, 31 of them are admitted before any has sent more than its length word.
    auto count = [&](const std::string& text) {
        const std::string log = readAll(logPath);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return count("32 connections already open") == 19; }, 10s))
        << count("32 connections already open");
    ASSERT_TRUE(clients.send(size_t{3} << 20, 30s));
    const size_t during = xpctest::residentBytes(pid);
    const size_t holding = clients.holding();
    EXPECT_GE(holding, 1u);
    EXPECT_EQ(holder->getVersion().value_or(""), "0.0.11") << "an ordinary call needs no budget";
    clients.closeAll();
    const bool givenBack =
        waitFor([&] { return xpctest::residentBytes(pid) < before + (size_t{16} << 20); }, 10s);
    EXPECT_EQ(count("over the budget of 33554432 buffered bytes"), 31 - holding);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(during, before + (size_t{64} << 20)) << "grew by " << ((during - before) >> 20) << " MiB";
    EXPECT_TRUE(givenBack) << "kept " << ((xpctest::residentBytes(pid) - before) >> 20) << " MiB";
#else
    (void)during;
    (void)givenBack;
#endif
    EXPECT_EQ(holder->getVersion().value_or(""), "0.0.11");
}

TEST_F(DaemonTest, StartAndStopWithTheFakeEngine) {
    launch(5.0, 0.25);
    auto holder = client();
    ASSERT_EQ(holder->getVpnGw4Address().value_or("?"), "");
    StatusRecorder recorder(messageDir);
    ASSERT_TRUE(recorder.start());
    writeDocuments(root);
    EXPECT_EQ(ctl({"start", root + "/start.json", root + "/divert.json"}), "start");
    ASSERT_TRUE(recorder.waitFor(R"({"status":1,"eventName":"CONNECTED"})", 5s));
    auto seen = loggedStatuses(logPath);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 3);
    EXPECT_EQ(seen.back(), 1);
    const size_t startRecords = seen.size();
    EXPECT_EQ(ctl({"gateway"}), "10.10.10.1");

    std::string params = ctl({"message", "kAccConfigParamsNotification"});
    EXPECT_NE(params.find("cn2Params:"), std::string::npos) << params;
    EXPECT_NE(params.find("localdnsservers"), std::string::npos);
    EXPECT_NE(params.find("10.53.0.1"), std::string::npos) << "DNS servers of the resolver file";
    // The document the engine got: the app's, completed with "local" (the
    // namespace has no default route and no address: "0.0.0.0").
    ASSERT_TRUE(waitFor([&] { return readAll(logPath).find("start divert:") != std::string::npos; }, 5s));
    const std::string log = readAll(logPath);
    const std::string line = log.substr(
        log.find("start divert:"), log.find('\n', log.find("start divert:")) - log.find("start divert:"));
    EXPECT_NE(line.find(R"("divert":{"apiVersion":2,"password":"******"})"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("local":{"server":{"localaddress":"0.0.0.0","mark":0,)"
                        R"("localdnsservers":["10.53.0.1","10.53.0.2"],"localdnsserver":"10.53.0.1"}})"),
              std::string::npos)
        << line;
    std::string everything;
    for (const auto& entry : std::filesystem::directory_iterator(messageDir)) {
        everything += readAll(entry.path());
    }
    everything += readAll(logPath);
    EXPECT_EQ(everything.find("start-secret"), std::string::npos);
    EXPECT_EQ(everything.find("divert-secret"), std::string::npos);

    recorder.reset();
    EXPECT_EQ(ctl({"stop"}), "disconnect");
    ASSERT_TRUE(recorder.waitFor(R"({"status":2,"eventName":"IDLE"})", 5s));
    seen = loggedStatuses(logPath);
    ASSERT_GT(seen.size(), startRecords);
    EXPECT_EQ(seen[startRecords], 4);
    EXPECT_EQ(seen.back(), 2);
    EXPECT_EQ(ctl({"gateway"}), "");

    int code = 0;
    ctl({"message", "kAccPingResultNotification"}, &code);
    EXPECT_EQ(code, 1) << "nothing stored: no reply, and the call is not left pending";
    EXPECT_TRUE(holder->connected());
}

TEST_F(DaemonTest, LastClientLeavingStopsTheEngineFirst) {
    launch(5.0, 0.25);
    StatusRecorder recorder(messageDir);
    ASSERT_TRUE(recorder.start());
    writeDocuments(root);
    EXPECT_EQ(ctl({"start", root + "/start.json", root + "/divert.json"}), "start");
    // helperctl has gone: the daemon quits, but only after the engine's stop.
    EXPECT_EQ(waitExit(5s), 0);
    MessageChannel channel(messageDir, "");
    EXPECT_EQ(channel.read("kAccStatusChangeMessageNotification").value_or(""),
              R"({"status":2,"eventName":"IDLE"})");
    EXPECT_NE(readAll(logPath).find("stopping the engine before quitting"), std::string::npos);
}

TEST_F(DaemonTest, TerminationStopsTheEngineFirst) {
    launch(5.0, 0.25);
    auto holder = client();
    StatusRecorder recorder(messageDir);
    ASSERT_TRUE(recorder.start());
    writeDocuments(root);
    ASSERT_EQ(ctl({"start", root + "/start.json", root + "/divert.json"}), "start");
    ASSERT_TRUE(recorder.waitFor(R"({"status":1,"eventName":"CONNECTED"})", 5s));
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(5s), 0);
    MessageChannel channel(messageDir, "");
    EXPECT_EQ(channel.read("kAccStatusChangeMessageNotification").value_or(""),
              R"({"status":2,"eventName":"IDLE"})");
}

// The product daemon has no engine stand-in: settings that ask for one are
// refused at launch, and a daemon without an engine serves its socket but
// refuses every acceleration instead of reporting it connected.
TEST_F(DaemonTest, TheProductHasNoStandInAndNoEngineRefusesTheStart) {
    std::ofstream(root + "/helper.json") << "{\"socket_path\":\"" << socketPath << "\",\"engine\":\"fake\"}";
    std::string out;
    EXPECT_EQ(
        run({"/usr/bin/unshare", "--net", "--", HELPER_DAEMON, "--settings", root + "/helper.json"}, &out),
        1);
    EXPECT_FALSE(std::filesystem::exists(socketPath));

    launch(5.0, 0.25, true, "\"engine\":\"none\",");
    auto holder = client();
    StatusRecorder recorder(messageDir);
    ASSERT_TRUE(recorder.start());
    writeDocuments(root);
    EXPECT_EQ(ctl({"start", root + "/start.json", root + "/divert.json"}), "start");
    ASSERT_TRUE(recorder.waitFor(
        R"({"status":2,"eventName":"ZVPROXY_FAILED","message":"no traffic engine in this daemon"})", 5s));
    for (int status : loggedStatuses(logPath)) {
        EXPECT_NE(status, 1) << "never connected";
    }
    EXPECT_EQ(ctl({"gateway"}), "");
    EXPECT_NE(readAll(logPath).find("start refused: no traffic engine in this daemon"), std::string::npos);
    EXPECT_TRUE(holder->connected());
}

#if defined(ZV_TEST_TRAFFIC_ENGINE)
// A killed run left the engine's DNS change in place and, in the saved-state
// directory, what undoes it (the store's files as the engine writes them). The
// daemon with the traffic engine puts the resolver file back as soon as it
// starts, before its socket takes a call and with no acceleration, and leaves
// nothing saved behind. Every path of the engine is the settings'.
TEST_F(DaemonTest, RestoresWhatAKilledRunLeftBeforeItServes) {
    const std::string state = root + "/state";
    std::filesystem::create_directories(state);
    const std::string original = "# home\nnameserver 10.53.0.1\nsearch home.example\noptions ndots:1\n";
    auto leaveBehind = [&] {
        std::ofstream(root + "/resolv.conf")
            << "# written by com.vorel.Pondrake.helper; restored when it stops\n"
               "nameserver 8.8.8.8\n# home\noptions ndots:1\n";
        std::ofstream(state + "/resolver.orig") << original;
        std::ofstream(state + "/resolver.json")
            << R"({"SearchOrder":5000,"proxyConnectOrigSearchDomains":["home.example"],)"
            << R"("proxyConnectOrigSearchOrder":"proxyConnectDeleteValue",)"
            << R"("proxyConnectOrigServerAddresses":["10.53.0.1"]})";
        std::ofstream(state + "/store.json")
            << R"({"State:/Network/Service/proxyConnect/Info":{"PrimaryService":"c0"}})";
    };
    leaveBehind();
    // The killed run's last status record says it was still connecting.
    MessageChannel channel(messageDir, "");
    ASSERT_TRUE(channel.write("kAccStatusChangeMessageNotification", R"({"status":3})"));

    launch(5.0, 0.25, false,
           "\"engine\":\"engine\",\"state_dir\":\"" + state + "\",\"divert_dir\":\"" + root +
               "/divert\",\"log_dir\":\"" + root + "/log\",\"management_dir\":\"" + root +
               "/run/management\",\"flush_dns_cache\":false,");
    // The daemon makes its socket after the restore: the file is back now.
    EXPECT_EQ(readAll(root + "/resolv.conf"), original);
    for (const char* name : {"resolver.orig", "resolver.json", "store.json"}) {
        EXPECT_FALSE(std::filesystem::exists(state + "/" + name)) << name << " is left to restore";
    }
    EXPECT_EQ(channel.read("kAccStatusChangeMessageNotification").value_or(""),
              R"({"status":2,"eventName":"IDLE"})")
        << "no run is on: the stale status is set back to idle";
    EXPECT_EQ(ctl({"version"}), "0.0.11");
    const std::string log = readAll(logPath);
    EXPECT_NE(log.find("restored DNS settings saved by an earlier run"), std::string::npos) << log;
    EXPECT_NE(log.find("engine engine"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_directory(root + "/divert"));
    bool tunLog = false;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/log")) {
        tunLog = tunLog || entry.path().filename().string().rfind("HarnvikVpn", 0) == 0;
    }
    EXPECT_TRUE(tunLog) << "the TUN code's log is written in the log directory";
    EXPECT_EQ(waitExit(5s), 0);

    // The same at boot (the restore unit): --restore puts it back and ends.
    leaveBehind();
    std::filesystem::remove(socketPath);
    std::string out;
    EXPECT_EQ(run({"/usr/bin/unshare", "--net", "--", HELPER_DAEMON, "--settings", root + "/helper.json",
                   "--restore"},
                  &out),
              0);
    EXPECT_EQ(readAll(root + "/resolv.conf"), original);
    EXPECT_FALSE(std::filesystem::exists(state + "/resolver.orig"));
    EXPECT_FALSE(std::filesystem::exists(socketPath)) << "--restore serves nothing";

    // A restore that cannot land (the resolver file cannot be written) says
    // so by its exit status and keeps what the next try needs.
    leaveBehind();
    { std::ofstream(root + "/notadir") << "x"; }
    std::string broken = readAll(root + "/helper.json");
    const std::string resolver = root + "/resolv.conf";
    broken.replace(broken.find(resolver), resolver.size(), root + "/notadir/resolv.conf");
    { std::ofstream(root + "/broken.json") << broken; }
    EXPECT_EQ(run({"/usr/bin/unshare", "--net", "--", HELPER_DAEMON, "--settings", root + "/broken.json",
                   "--restore"},
                  &out),
              1);
    EXPECT_TRUE(
        std::filesystem::exists(state + "/key.State%3A%2FNetwork%2FService%2FproxyConnect%2FInfo.json"))
        << "the restore marker is kept";
}
#endif

}  // namespace
}  // namespace zvproxy
