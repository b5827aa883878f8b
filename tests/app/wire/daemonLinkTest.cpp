// The start chain's link to the helper daemon through the app's two managers:
// first against the daemon's test build (the engine stand-in) and stand-in
// installers, then the whole chain against the test service and the real
// daemon in the acceleration test network. Needs root.
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <optional>

#include "services/acceleratorDaemonLink.h"
#include "tests/app/helper/helperRig.h"

namespace {

using namespace helper_rig;
using Result = AccelerationDaemonLink::HelperResult;

class Page : public AcceleratorProcessManagerDelegate {
  public:
    void acceleratorStatusDidChange(AcceleratorProcessManager&, EAcceleratorStatus status, const QString&,
                                    std::optional<qint64>, const std::optional<QString>&) override {
        QMutexLocker lock(&mutex);
        states.push_back(status);
    }
    bool heard(EAcceleratorStatus status) {
        QMutexLocker lock(&mutex);
        return std::find(states.begin(), states.end(), status) != states.end();
    }
    QMutex mutex;
    std::vector<EAcceleratorStatus> states;
};

QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

class LinkTest : public HelperRig {
  protected:
    void SetUp() override {
        HelperRig::SetUp();
        if (IsSkipped()) {
            return;
        }
        page = std::make_shared<Page>();
        link = std::make_unique<AcceleratorDaemonLink>(page);
    }
    void TearDown() override {
        link.reset();
        if (page) {
            AcceleratorProcessManager::shared().removeDelegate(page);
        }
        PrivilegedHelperManager::shared().setAlertPresenter({});
        HelperRig::TearDown();
    }
    // A stand-in for the installer or pkexec that exits with the status given.
    std::string exiting(const std::string& name, int status) {
        const std::string path = root + "/" + name;
        { std::ofstream(path) << "#!/bin/sh\nexit " << status << "\n"; }
        chmod(path.c_str(), 0755);
        return path;
    }
    std::optional<Result> connectOnce(int timeoutMs = 20000) {
        std::optional<Result> result;
        int calls = 0;
        link->connectHelper([&](Result r) {
            result = r;
            ++calls;
        });
        spinUntil([&] { return result.has_value(); }, timeoutMs);
        spinUntil([] { return false; }, 300);  // a second answer would come now
        EXPECT_LE(calls, 1);
        return result;
    }

    std::shared_ptr<Page> page;
    std::unique_ptr<AcceleratorDaemonLink> link;
};

// Connect, hand over, and the wait for off: at once while off, after the stop
// while on. The page hears the states once the start named its game.
TEST_F(LinkTest, ConnectsStartsAndWaitsForOff) {
    AcceleratorProcessManager& manager = AcceleratorProcessManager::shared();
    bool offAtOnce = false;
    link->waitUntilOff([&] { offAtOnce = true; });
    EXPECT_TRUE(offAtOnce);

    placeInstalledFile();
    launchDaemon();
    link->prepareStart(4242);
    EXPECT_EQ(manager.accingGameId(), 4242);
    ASSERT_EQ(connectOnce(), std::optional<Result>(Result::connected)) << daemonLog();
    ASSERT_TRUE(link->startAcceleration(
        object(R"({"client":{"username":"u1","password":"p"},"server":{"address":"10.0.0.1"},)"
               R"("fake_engine":{"connect_ms":300,"stop_ms":600}})"),
        object(R"({"cn2":{}})")));
    ASSERT_TRUE(spinUntil([&] { return page->heard(EAcceleratorStatus::on); }, 20000)) << daemonLog();

    bool off = false;
    link->waitUntilOff([&] { off = true; });
    EXPECT_FALSE(off) << "the acceleration is on";
    manager.stopAcceleration();
    ASSERT_TRUE(spinUntil([&] { return off; }, 20000)) << daemonLog();
    EXPECT_EQ(manager.status(), EAcceleratorStatus::off);

    // Connected already: the check answers at once and the chain goes on.
    EXPECT_EQ(connectOnce(), std::optional<Result>(Result::connected));
    PrivilegedHelperManager::shared().resetConnection();
    EXPECT_FALSE(link->startAcceleration(object(R"({"client":{}})"), object("{}")))
        << "nothing to hand the documents to";
}

// The ends of a connect that reaches no daemon, each answered once.
TEST_F(LinkTest, FailedConnectsEndOnce) {
    AppSettings& settings = AppSettings::shared();
    // A dismissed authorization.
    settings.setValue("kHelperInstallElevation", "pkexec");
    settings.setValue("kHelperPkexecPath", QString::fromStdString(exiting("pkexec", 126)));
    EXPECT_EQ(connectOnce(), std::optional<Result>(Result::authorizationCancelled));

    // Units masked: the installer stops for good.
    settings.setValue("kHelperInstallElevation", "direct");
    settings.setValue("kHelperInstallerPath", QString::fromStdString(exiting("installer4", 4)));
    EXPECT_EQ(connectOnce(), std::optional<Result>(Result::unavailable));

    // Both install routes fail, the user asks to try again once, then cancels.
    settings.setValue("kHelperInstallerPath", QString::fromStdString(exiting("installer5", 5)));
    int alerts = 0;
    PrivilegedHelperManager::shared().setAlertPresenter(
        [&](const QString&, const QStringList&) { return alerts++ == 0 ? 0 : 1; });
    EXPECT_EQ(connectOnce(30000), std::optional<Result>(Result::unavailable));
    EXPECT_EQ(alerts, 2) << "the retry ran the installs again before the second alert";
}

TEST(LinkRules, InstallerExitsThatEndTheInstall) {
    const std::tuple<const char*, int, bool> cases[] = {
        {"install", 0, false},  {"install", 126, false}, {"install", 127, true},
        {"install", 4, true},   {"install", 5, false},   {"install", 3, false},
        {"install", -1, false}, {"replace", 4, false},   {"replace", 127, false},
    };
    for (const auto& [command, status, ends] : cases) {
        EXPECT_EQ(AcceleratorDaemonLink::installerEndsForGood(command, status), ends)
            << command << " " << status;
    }
}

}  // namespace
