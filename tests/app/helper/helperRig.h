#pragma once
// A private world for the app's helper code: the daemon (the test build with
// the engine stand-in) in a network namespace of its own, bound to a socket in
// a temporary directory, the app's settings, record store and log book there,
// and the installer writing below a private root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/xpc/helperClient.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/common/appSettings.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/recordStore.h"

namespace helper_rig {

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Runs the event loop until the condition holds or the time is up.
inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// An alert presenter that answers late, as a user does: the answer function
// picks the button (given the request and how many alerts came before), and
// the answer arrives delayMs later from the main loop.
class LatePresenter : public AlertPresenter {
  public:
    using Answer = std::function<int(const AlertRequest& request, int alertsBefore)>;
    explicit LatePresenter(Answer answer, int delayMs = 200)
        : m_answer(std::move(answer)), m_delayMs(delayMs) {}
    void open(const AlertRequest& request, Finished finished) override {
        const int pressed = m_answer(request, opened++);
        QTimer::singleShot(m_delayMs, [finished = std::move(finished), pressed] { finished(pressed); });
    }
    int opened = 0;

  private:
    Answer m_answer;
    int m_delayMs;
};

class HelperRig : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root (network namespace, the installer)";
        }
        ASSERT_EQ(access("/usr/bin/unshare", X_OK), 0) << "unshare missing (Debian package util-linux)";
        char pattern[] = "/tmp/zvapphelperXXXXXX";
        root = mkdtemp(pattern);
        chmod(root.c_str(), 0755);
        std::filesystem::create_directories(root + "/run");
        socketPath = root + "/run/helper.sock";
        messageDir = root + "/group/kProxyConfigHelperMessage";
        std::filesystem::create_directories(messageDir);
        chmod(messageDir.c_str(), 0750);
        installRoot = root + "/install";
        installedPath = installRoot + "/usr/local/libexec/com.vorel.Pondrake.helper";
        logPath = root + "/daemon.log";
        { std::ofstream(root + "/resolv.conf") << "nameserver 10.53.0.1\n"; }

        AppSettings& settings = AppSettings::shared();
        settings.reopen(QString::fromStdString(root + "/Trimbly.ini"));
        settings.setValue("kLogBookKey", "HelperRigLogKey1");
        settings.setValue("kLogBookIV", "HelperRigLogIv-1");
        settings.setValue("kHelperSocketPath", QString::fromStdString(socketPath));
        settings.setValue("kHelperMessageDir", QString::fromStdString(messageDir));
        settings.setValue("kHelperInstalledPath", QString::fromStdString(installedPath));
        settings.setValue("kHelperBundledPath", HELPER_BUNDLED);
        settings.setValue("kHelperInstallerPath", HELPER_INSTALLER);
        settings.setValue("kHelperInstallRoot", QString::fromStdString(installRoot));
        settings.setValue("kHelperInstallElevation", "direct");
        ASSERT_TRUE(RecordStore::shared().setUp(QString::fromStdString(root + "/Trimbly.sqlite")));
    }
    void TearDown() override {
        if (getuid() == 0) {
            PrivilegedHelperManager::shared().resetConnection();
            RecordStore::shared().tearDown();
        }
        killDaemon();
        if (!root.empty()) {
            // Written now, the settings file is not written again (into a
            // directory that is gone) when the program ends.
            AppSettings::shared().sync();
            std::filesystem::remove_all(root);
        }
    }

    // The daemon binds its own socket; it quits 5 s after launch when no
    // client came, and when its last client leaves.
    void launchDaemon() {
        std::ofstream(root + "/helper.json")
            << "{\"socket_path\":\"" << socketPath << "\",\"message_dir\":\"" << messageDir
            << "\",\"resolver_path\":\"" << root << "/resolv.conf\",\"engine\":\"fake\",\"log_stderr\":true,"
            << "\"launch_check_seconds\":5,\"run_slice_seconds\":0.25}";
        std::filesystem::remove(socketPath);
        daemonPid = fork();
        if (daemonPid == 0) {
            int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 2);
            dup2(log, 1);
            std::string settings = root + "/helper.json";
            execl("/usr/bin/unshare", "unshare", "--net", "--", HELPER_FAKE_DAEMON, "--settings",
                  settings.c_str(), nullptr);
            _exit(127);
        }
        ASSERT_GT(daemonPid, 0);
        ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(socketPath); }, 10000)) << "no socket";
        // A client of its own keeps the daemon up while the app's connection
        // is replaced (the socket unit would start it again on the next call).
        zvproxy::xpc::HelperClient::Options options;
        options.socketPath = socketPath;
        holder = std::make_unique<zvproxy::xpc::HelperClient>(options);
        // The socket file appears at bind, a moment before the daemon listens.
        ASSERT_TRUE(spinUntil([&] { return holder->connect(); }, 10000)) << "the daemon does not listen";
    }
    void killDaemon() {
        holder.reset();
        if (daemonPid > 0) {
            kill(daemonPid, SIGKILL);
            waitpid(daemonPid, nullptr, 0);
            daemonPid = -1;
        }
    }
    // A file at the installed place (the check only asks whether one exists).
    void placeInstalledFile(const std::string& content = "an installed daemon") {
        std::filesystem::create_directories(std::filesystem::path(installedPath).parent_path());
        std::ofstream(installedPath) << content;
    }
    std::string daemonLog() { return readAll(logPath); }

    std::string root, socketPath, messageDir, installRoot, installedPath, logPath;
    pid_t daemonPid = -1;
    std::unique_ptr<zvproxy::xpc::HelperClient> holder;

    // The game page's way in: check the helper, then helperDidConnect, until
    // the process manager says it is connected.
    void connectManager(AcceleratorProcessManager& manager) {
        placeInstalledFile();
        launchDaemon();
        std::atomic<bool> connected{false};
        manager.setConnectSuccessBlock([&] { connected = true; });
        PrivilegedHelperManager& helper = PrivilegedHelperManager::shared();
        helper.checkInstall();
        helper.setConnectionSuccessBlock([m = &manager] { m->helperDidConnect(); });
        ASSERT_TRUE(spinUntil([&] { return connected.load(); }, 10000));
        manager.setConnectSuccessBlock({});
    }
};

}  // namespace helper_rig
