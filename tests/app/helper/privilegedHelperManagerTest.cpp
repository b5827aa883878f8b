// Checking, installing and connecting the helper daemon, against the real
// daemon and the real installer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/blessing/installerExit.h"
#include "services/helper/daemonInfoList.h"
#include "tests/app/helper/helperRig.h"
#include "tests/app/support/loopGapMeter.h"

namespace {

using namespace helper_rig;

// Every status and installer run the manager reports, in order.
class Recorder {
  public:
    explicit Recorder(PrivilegedHelperManager& manager) {
        m_connections << QObject::connect(&manager, &PrivilegedHelperManager::checkFinished,
                                          [this](HelperStatus s) {
                                              QMutexLocker lock(&m_mutex);
                                              if (QThread::currentThread() != qApp->thread()) {
                                                  ++m_offMain;
                                              }
                                              m_statuses.push_back(s);
                                          });
        m_connections << QObject::connect(&manager, &PrivilegedHelperManager::installerFinished,
                                          [this](const QString& command, int exit) {
                                              QMutexLocker lock(&m_mutex);
                                              m_installs.push_back(command + "=" + QString::number(exit));
                                          });
    }
    ~Recorder() {
        EXPECT_EQ(m_offMain, 0) << "outcomes reported off the main thread";
        for (const auto& c : m_connections) {
            QObject::disconnect(c);
        }
    }
    std::vector<HelperStatus> statuses() {
        QMutexLocker lock(&m_mutex);
        return m_statuses;
    }
    QStringList installs() {
        QMutexLocker lock(&m_mutex);
        return m_installs;
    }

  private:
    QMutex m_mutex;
    std::vector<HelperStatus> m_statuses;
    QStringList m_installs;
    int m_offMain = 0;
    QList<QMetaObject::Connection> m_connections;
};

using Statuses = std::vector<HelperStatus>;

class HelperManager : public HelperRig {
  protected:
    void TearDown() override {
        PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
        manager.setConnectionSuccessBlock({});
        manager.setAlertPresenter(nullptr);
        HelperRig::TearDown();
    }
    // A copy of the carried daemon whose information list names another version.
    std::string copyWithVersion(const std::string& version) {
        const std::string from = "\"CFBundleShortVersionString\":\"0.0.11\"";
        const size_t at = readAll(HELPER_BUNDLED).find(from);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(version.size(), 6u);
        const std::string path = root + "/bundle-" + version;
        std::filesystem::copy_file(HELPER_BUNDLED, path);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file << "\"CFBundleShortVersionString\":\"" << version << "\"";
        return path;
    }
};

TEST_F(HelperManager, ReadsTheVersionTheCarriedDaemonHolds) {
    EXPECT_EQ(PrivilegedHelperManager::bundledVersion(HELPER_BUNDLED).value_or(""), QString("0.0.11"));
    EXPECT_EQ(PrivilegedHelperManager::bundledVersion(QString::fromStdString(copyWithVersion("0.0.12")))
                  .value_or(""),
              QString("0.0.12"));
    // Not an ELF file, a cut one, and one without the section: no version.
    { std::ofstream(root + "/text") << "#!/bin/sh\n"; }
    { std::ofstream(root + "/cut", std::ios::binary) << readAll(HELPER_BUNDLED).substr(0, 200); }
    // The section headers sit at the end: a cut tail leaves them outside the file.
    std::filesystem::copy_file(HELPER_BUNDLED, root + "/cut-tail");
    std::filesystem::resize_file(root + "/cut-tail", std::filesystem::file_size(HELPER_BUNDLED) - 64);
    for (const char* name : {"text", "cut", "cut-tail", "missing"}) {
        EXPECT_FALSE(readDaemonInfoList(QString::fromStdString(root + "/" + name)).has_value()) << name;
    }
    EXPECT_FALSE(readDaemonInfoList("/bin/true").has_value()) << "an ELF file without the section";
}

TEST_F(HelperManager, ErrorTextsAndExitStatuses) {
    using namespace zvproxy::blessing;
    struct Case {
        int exit;
        int code;
        bool flag;
        const char* text;
    } cases[] = {
        {kInstalled, 0, true, ""},
        {-1, 1, true, "Failed to create authorization!"},
        {kPkexecDismissed, 2, true,
         "The user actively cancels the authorization, Failed to get admin authorization! "},
        {kPkexecNotAuthorised, 3, true,
         "The user actively cancels the authorization, Failed to get admin authorization! "},
        {kNotAuthorised, 4, false, "blessError: kSMErrorAuthorizationFailure"},
        {kBadFile, 3, false, "blessError: kSMErrorInvalidSignature"},
        {kFailed, 2, false, "blessError: kSMErrorInternalFailure"},
        {kUsage, 1001, false, "bless unknown error:1001"},
    };
    for (const Case& c : cases) {
        const auto [code, flag] = PrivilegedHelperManager::blessResultForExit(c.exit);
        EXPECT_EQ(code, c.code) << c.exit;
        EXPECT_EQ(flag, c.flag) << c.exit;
        EXPECT_EQ(PrivilegedHelperManager::blessErrorText(code, flag), QString::fromUtf8(c.text)) << c.exit;
    }
    EXPECT_EQ(PrivilegedHelperManager::blessErrorText(8, false), QString("bless unknown error:8"));
    const auto [code, flag] = PrivilegedHelperManager::blessResultForExit(kUnitsDisabled);
    EXPECT_EQ(code, 9);
    EXPECT_FALSE(flag);
    EXPECT_EQ(PrivilegedHelperManager::blessErrorText(9, false),
              "Helper is disabled by other process. Please run \"" +
                  PrivilegedHelperManager::enableCommand() +
                  "\" in your terminal. The command has been copied to your pasteboard");
}

// No daemon installed: noFound at once, the installer puts the carried copy in
// place, and the next check finds it current (the daemon answers its version).
// A later check with the connection alive asks the daemon nothing.
TEST_F(HelperManager, InstallsWhenMissingThenFindsItCurrent) {
    launchDaemon();
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    Recorder recorder(manager);
    std::atomic<int> successes{0};
    manager.setConnectionSuccessBlock([&] { ++successes; });
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return successes.load() == 1; }, 15000))
        << manager.lastInstallReason().toStdString();
    EXPECT_EQ(recorder.statuses(), (Statuses{HelperStatus::noFound, HelperStatus::installed}));
    EXPECT_EQ(recorder.installs(), QStringList{"install=0"});
    EXPECT_EQ(readAll(installedPath), readAll(HELPER_BUNDLED));
    EXPECT_TRUE(manager.isConnected());
    ASSERT_TRUE(manager.processHelper());
    EXPECT_TRUE(spinUntil([&] { return count(daemonLog(), "wlm-helper:getVersion:") == 1; }, 3000));

    manager.checkInstall();
    EXPECT_EQ(successes.load(), 2) << "reported at once, on the caller's thread";
    EXPECT_EQ(recorder.statuses().back(), HelperStatus::installed);
    // A call after the check still goes first: had the check asked the
    // version, the daemon would have logged it before this one.
    std::atomic<bool> answered{false};
    manager.processHelper()->getVpnGw4Address([&](const QString&) { answered = true; });
    ASSERT_TRUE(spinUntil([&] { return answered.load(); }, 5000));
    EXPECT_EQ(count(daemonLog(), "wlm-helper:getVersion:"), 1u);
}

// A daemon that died is noticed at the next check, however soon it comes: the
// check asks the daemon that answers now instead of reporting the dead one.
TEST_F(HelperManager, ADaemonThatDiedIsNoticedAtTheNextCheck) {
    placeInstalledFile();
    launchDaemon();
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    Recorder recorder(manager);
    std::atomic<int> successes{0};
    manager.setConnectionSuccessBlock([&] { ++successes; });
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return successes.load() == 1; }, 10000));
    auto first = manager.processHelper();
    killDaemon();
    std::filesystem::remove(logPath);
    launchDaemon();
    manager.checkInstall();
    EXPECT_EQ(successes.load(), 1) << "not reported at once";
    ASSERT_TRUE(spinUntil([&] { return successes.load() == 2; }, 10000));
    EXPECT_NE(manager.processHelper(), first);
    EXPECT_TRUE(spinUntil([&] { return count(daemonLog(), "wlm-helper:getVersion:") == 1; }, 3000))
        << "the new daemon was asked";
    EXPECT_EQ(recorder.statuses(), (Statuses{HelperStatus::installed, HelperStatus::installed}));
}

// The installed daemon answers an older version than the carried copy. Each
// install succeeds, yet the daemon that answers stays the old one: after one
// try of each route the manager stops and asks the user, instead of going
// round for ever.
TEST_F(HelperManager, AnOlderCopyNeedsAnUpdateAndTheRetriesEnd) {
    launchDaemon();
    placeInstalledFile();
    AppSettings::shared().setValue("kHelperBundledPath", QString::fromStdString(copyWithVersion("0.0.12")));
    // The carried copy is not the one built with the app: the installer
    // refuses it, whichever route asks.
    AppSettings::shared().setValue("kHelperInstallSource",
                                   AppSettings::shared().string("kHelperBundledPath"));
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    Recorder recorder(manager);
    auto presenter = std::make_shared<LatePresenter>([](const AlertRequest& request, int) {
        EXPECT_EQ(request.buttons.size(), 2);
        return 1;  // cancel
    });
    manager.setAlertPresenter(presenter);
    QSignalSpy declined(&manager, &PrivilegedHelperManager::retryDeclined);
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return presenter->opened == 1; }, 30000));
    EXPECT_EQ(recorder.statuses(), (Statuses{HelperStatus::needUpdate, HelperStatus::needUpdate,
                                             HelperStatus::needUpdate, HelperStatus::connectionFail}));
    EXPECT_EQ(recorder.installs(), (QStringList{"install=3", "replace=3"}));
    EXPECT_EQ(readAll(installedPath), "an installed daemon") << "a refused file replaces nothing";
    EXPECT_FALSE(manager.isConnected());
    EXPECT_EQ(manager.lastInstallReason(), QString("blessError: kSMErrorInvalidSignature"));
    // Nothing more happens on its own.
    spinUntil([] { return false; }, 1500);
    EXPECT_EQ(recorder.statuses().size(), 4u);
    EXPECT_EQ(declined.count(), 1) << "the cancelled alert is the end, told once";
}

// The installer runs beside the main loop: while a stand-in takes 2 s for each
// of the two routes, a 10 ms timer keeps ticking. Without a presenter the
// failed installs end the attempt (retryDeclined) with no alert.
TEST_F(HelperManager, TheMainLoopTurnsWhileTheInstallerRuns) {
    const std::string slow = root + "/slow-installer";
    { std::ofstream(slow) << "#!/bin/sh\nsleep 2\nexit 5\n"; }
    chmod(slow.c_str(), 0755);
    AppSettings::shared().setValue("kHelperInstallerPath", QString::fromStdString(slow));
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    Recorder recorder(manager);
    QSignalSpy declined(&manager, &PrivilegedHelperManager::retryDeclined);
    LoopGapMeter meter;
    meter.start();
    manager.checkInstall();
    EXPECT_TRUE(manager.installerRunning()) << "the call returned while the installer runs";
    ASSERT_TRUE(spinUntil([&] { return declined.count() == 1; }, 30000));
    meter.stop();
    EXPECT_GE(meter.elapsedMs(), 4000) << "two runs of 2 s each";
    EXPECT_EQ(recorder.installs(), (QStringList{"install=5", "replace=5"}));
    EXPECT_GT(meter.ticks(), 40);
    EXPECT_LT(meter.longestGapMs(), 1000)
        << "the main loop stood still for " << meter.longestGapMs() << " ms";
    EXPECT_FALSE(manager.installerRunning());
}

// A root-served socket that takes the connection and never answers: after the
// 10 s time-out the check reports connectionFail; the alert's retry runs the
// script route (the installer's replace), which puts the carried copy over the
// older file; its new check fails the same way and the user cancels.
TEST_F(HelperManager, ADaemonThatNeverAnswersIsAConnectionFailure) {
    placeInstalledFile("an older daemon");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    std::vector<int> held;
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop.load()) {
            struct pollfd pfd = {listener, POLLIN, 0};
            if (poll(&pfd, 1, 100) == 1) {
                held.push_back(accept(listener, nullptr, nullptr));
            }
        }
    });
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    Recorder recorder(manager);
    QElapsedTimer clock;
    std::vector<qint64> alertAt;
    manager.setAlertPresenter(std::make_shared<LatePresenter>([&](const AlertRequest&, int before) {
        alertAt.push_back(clock.elapsed());
        return before == 0 ? 0 : 1;  // retry once, then cancel
    }));
    clock.start();
    manager.checkInstall();
    ASSERT_TRUE(spinUntil([&] { return alertAt.size() == 2; }, 40000));
    stop = true;
    acceptor.join();
    for (int fd : held) {
        close(fd);
    }
    close(listener);
    EXPECT_GE(alertAt[0], 9500);
    EXPECT_LE(alertAt[0], 14000) << "the 10 s rule";
    EXPECT_GE(alertAt[1] - alertAt[0], 10500) << "1 s after the install, then 10 s";
    EXPECT_EQ(recorder.statuses(), (Statuses{HelperStatus::connectionFail, HelperStatus::connectionFail}));
    EXPECT_EQ(recorder.installs(), QStringList{"replace=0"});
    EXPECT_EQ(readAll(installedPath), readAll(HELPER_BUNDLED)) << "the older copy was replaced";
    EXPECT_FALSE(manager.useLegacyInstall());
}

// The app never talks to a socket whose server is not root: the connection is
// refused before a byte is sent.
TEST_F(HelperManager, ASocketNotServedByRootGetsNothing) {
    chmod((root + "/run").c_str(), 0777);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        if (bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener, 4) != 0) {
            _exit(4);
        }
        chmod(socketPath.c_str(), 0666);
        [[maybe_unused]] ssize_t w = write(report[1], "L", 1);
        int fd = accept(listener, nullptr, nullptr);
        size_t received = 0;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
            received += static_cast<size_t>(n);
        }
        char line[32];
        int len = snprintf(line, sizeof(line), "%zu", received);
        w = write(report[1], line, static_cast<size_t>(len));
        _exit(0);
    }
    close(report[1]);
    char ready = 0;
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    QString failure;
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    EXPECT_FALSE(manager.createConnectionHelperWithFailture([&](const QString& error) { failure = error; }));
    EXPECT_TRUE(failure.contains("not served by root (uid 65534)")) << failure.toStdString();
    EXPECT_FALSE(manager.processHelper());
    char received[32] = {};
    EXPECT_GT(read(report[0], received, sizeof(received) - 1), 0);
    EXPECT_STREQ(received, "0") << "bytes the non-root server got";
    close(report[0]);
    waitpid(child, nullptr, 0);
}

// getMessage:reply: for an identifier with nothing stored gets a null reply,
// which leaves no call pending, and the connection goes on serving.
TEST_F(HelperManager, NothingStoredLeavesNoCallPending) {
    launchDaemon();
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    auto helper = manager.createConnectionHelperWithFailture({});
    ASSERT_TRUE(helper);
    std::atomic<int> messages{0};
    helper->getMessage("kAccPingResultNotification", [&](const QJsonValue&) { ++messages; });
    std::atomic<bool> version{false};
    helper->getVersion([&](const std::optional<QString>& v) { version = v.value_or("") == "0.0.11"; });
    ASSERT_TRUE(spinUntil([&] { return version.load(); }, 5000));
    EXPECT_EQ(messages.load(), 0);
    EXPECT_EQ(helper->connection()->pendingCalls(), 0u);
}

}  // namespace
