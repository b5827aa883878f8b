// The start chain's link to the helper daemon through the app's two managers:
// first against the daemon's test build (the engine stand-in) and stand-in
// installers, then the whole chain against the test service and the real
// daemon in the acceleration test network. Needs root.
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTest>
#include <optional>

#include "Common/alertWindowPresenter.h"
#include "services/acceleration/processManagerDaemonLink.h"
#include "services/identity/commonTool.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/helper/helperRig.h"
#include "tests/e2e/accelRig.h"

namespace {

using namespace helper_rig;
using Result = StartChainDaemon::HelperResult;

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
        page = std::make_unique<Page>();
        AcceleratorProcessManager::shared().addDelegate(page.get());
        link = std::make_unique<ProcessManagerDaemonLink>();
    }
    void TearDown() override {
        link.reset();
        if (page) {
            AcceleratorProcessManager::shared().removeDelegate(page.get());
        }
        PrivilegedHelperManager::shared().setAlertPresenter(nullptr);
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

    std::unique_ptr<Page> page;
    std::unique_ptr<ProcessManagerDaemonLink> link;
};

// Connect, hand over, and the wait for off: at once while off, after the stop
// while on. The start names its game to the manager.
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
    auto presenter =
        std::make_shared<LatePresenter>([](const AlertRequest&, int before) { return before == 0 ? 0 : 1; });
    PrivilegedHelperManager::shared().setAlertPresenter(presenter);
    EXPECT_EQ(connectOnce(30000), std::optional<Result>(Result::unavailable));
    EXPECT_EQ(presenter->opened, 2) << "the retry ran the installs again before the second alert";
}

// The retry alert as the app shows it: the common alert window, modal, running
// its own loop until the user clicks. It stays open half a second (the connect
// must not end meanwhile); "try again" then installs for real and the connect
// ends connected.
TEST_F(LinkTest, TryAgainFromTheModalAlertResumesTheConnect) {
    AppSettings& settings = AppSettings::shared();
    settings.setValue("kHelperInstallerPath", QString::fromStdString(exiting("installer5", 5)));
    auto presenter = std::make_shared<trimbly::AlertWindowPresenter>();
    PrivilegedHelperManager::shared().setAlertPresenter(presenter);
    std::vector<QPointer<trimbly::JXCommonAlertWindowController>> alerts;
    std::vector<bool> endedWhileOpen;
    std::optional<Result> result;
    QObject::connect(presenter.get(), &trimbly::AlertWindowPresenter::alertOpened,
                     [&](trimbly::JXCommonAlertWindowController* alert) {
                         alerts.emplace_back(alert);
                         // From inside the alert's own loop: a user who takes a
                         // while, then clicks.
                         QTimer::singleShot(500, alert, [&, alert] {
                             EXPECT_TRUE(alert->isRunningModal());
                             endedWhileOpen.push_back(result.has_value());
                             settings.setValue("kHelperInstallerPath", HELPER_INSTALLER);
                             launchDaemon();
                             QTest::mouseClick(alert->highlightButton, Qt::LeftButton);
                         });
                     });
    int calls = 0;
    link->connectHelper([&](Result r) {
        result = r;
        ++calls;
    });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 40000)) << daemonLog();
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(endedWhileOpen, std::vector<bool>{false}) << "the connect ended behind the open alert";
    EXPECT_EQ(result, std::optional<Result>(Result::connected)) << daemonLog();
    EXPECT_EQ(readAll(installedPath), readAll(HELPER_BUNDLED));
    EXPECT_TRUE(alerts[0].isNull() || !alerts[0]->isRunningModal());
}

// Cancel in the same window ends the connect as unavailable, once.
TEST_F(LinkTest, CancelFromTheModalAlertEndsTheConnect) {
    AppSettings::shared().setValue("kHelperInstallerPath", QString::fromStdString(exiting("installer5", 5)));
    auto presenter = std::make_shared<trimbly::AlertWindowPresenter>();
    PrivilegedHelperManager::shared().setAlertPresenter(presenter);
    QObject::connect(presenter.get(), &trimbly::AlertWindowPresenter::alertOpened,
                     [](trimbly::JXCommonAlertWindowController* alert) {
                         QTimer::singleShot(
                             500, alert, [alert] { QTest::mouseClick(alert->cancelButton, Qt::LeftButton); });
                     });
    EXPECT_EQ(connectOnce(30000), std::optional<Result>(Result::unavailable));
}

TEST(LinkRules, InstallerExitsThatEndTheInstall) {
    const std::tuple<const char*, int, bool> cases[] = {
        {"install", 0, false},  {"install", 126, false}, {"install", 127, true},
        {"install", 4, true},   {"install", 5, false},   {"install", 3, false},
        {"install", -1, false}, {"replace", 4, false},   {"replace", 127, false},
    };
    for (const auto& [command, status, ends] : cases) {
        EXPECT_EQ(ProcessManagerDaemonLink::installerEndsForGood(command, status), ends)
            << command << " " << status;
    }
}

// Whether the daemon's echo of a document is the app's document: the same
// keys and values, a masked value standing for any.
bool sameButMasked(const QJsonValue& app, const QJsonValue& daemon, const QString& at, QString* where) {
    if (daemon == QJsonValue(QStringLiteral("******"))) {
        return true;
    }
    if (app.isObject() && daemon.isObject()) {
        const QJsonObject a = app.toObject();
        const QJsonObject d = daemon.toObject();
        if (a.keys() != d.keys()) {
            *where = at + " keys";
            return false;
        }
        for (const QString& key : a.keys()) {
            if (!sameButMasked(a.value(key), d.value(key), at + "." + key, where)) {
                return false;
            }
        }
        return true;
    }
    if (app.isArray() && daemon.isArray() && app.toArray().size() == daemon.toArray().size()) {
        for (qsizetype i = 0; i < app.toArray().size(); ++i) {
            if (!sameButMasked(app.toArray().at(i), daemon.toArray().at(i), at + "." + QString::number(i),
                               where)) {
                return false;
            }
        }
        return true;
    }
    if (app != daemon) {
        *where = at;
        return false;
    }
    return true;
}

// The first JSON object in text after the marker (the daemon logs its
// documents pretty-printed).
std::optional<QJsonObject> documentAfter(const std::string& text, const std::string& marker) {
    const size_t start = text.find(marker);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const size_t open = text.find('{', start + marker.size());
    for (size_t close = text.find('}', open); open != std::string::npos && close != std::string::npos;
         close = text.find('}', close + 1)) {
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray::fromStdString(text.substr(open, close - open + 1)));
        if (doc.isObject()) {
            return doc.object();
        }
    }
    return std::nullopt;
}

class WholeChain : public chainTest::ChainFixture {};

// A press on accelerate through the app's own managers: the chain connects the
// real daemon in the test network, the daemon reports "CONNECTED" with the
// start document the app built, and a stop ends off.
TEST_F(WholeChain, AccelerateToConnectedThenStopToOff) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for the test network";
    }
    using zvtest::AccelRig;
    const ZVGameInfo g = game(9001);
    GameZoneInfo zone = g.zone_info[0];
    zone.selectSecondIndex = 1;
    ZVNodeInfoModel relay = node(102);
    relay.publicip = AccelRig::kRelayIp;
    // The relay node knows the member's account as the engine presents it.
    const QString sn = CommonTool::platformUUID().value_or(CommonTool::deviceCode());
    const std::string account = QStringLiteral("alice&60&%1&%2:%3")
                                    .arg(g.game_id)
                                    .arg(sn, *ZVUserManager::shared().userPwd())
                                    .toStdString();
    AccelRig rig("zvw" + std::to_string(getpid() % 100000));
    const zvtest::Result up = rig.up({"--user", account});
    ASSERT_TRUE(up.ok()) << up.output;
    const zvtest::Result daemon = rig.startDaemon();
    ASSERT_TRUE(daemon.ok()) << daemon.output << rig.logs();

    char pattern[] = "/tmp/zvwireXXXXXX";
    const std::string scratch = mkdtemp(pattern);
    ASSERT_TRUE(RecordStore::shared().setUp(QString::fromStdString(scratch + "/Trimbly.sqlite")));
    struct Cleanup {
        std::string scratch;
        ~Cleanup() {
            PrivilegedHelperManager::shared().resetConnection();
            spinUntil([] { return false; }, 1200);  // a stop's report comes 1 s later
            RecordStore::shared().tearDown();
            std::filesystem::remove_all(scratch);
        }
    } cleanup{scratch};
    const std::string installer = scratch + "/installer";
    { std::ofstream(installer) << "#!/bin/sh\nexit 5\n"; }  // nothing is installed here
    chmod(installer.c_str(), 0755);
    AppSettings& settings = AppSettings::shared();
    settings.setValue("kLogBookKey", "WholeChainLogKey");
    settings.setValue("kLogBookIV", "WholeChainLogIv-");
    settings.setValue("kHelperSocketPath", QString::fromStdString(rig.daemonDir() + "/run/helper.sock"));
    settings.setValue("kHelperMessageDir",
                      QString::fromStdString(rig.daemonDir() + "/group/kProxyConfigHelperMessage"));
    settings.setValue("kHelperInstalledPath", HELPER_BUNDLED);
    settings.setValue("kHelperBundledPath", HELPER_BUNDLED);
    settings.setValue("kHelperInstallerPath", QString::fromStdString(installer));
    settings.setValue("kHelperInstallElevation", "direct");

    auto page = std::make_unique<Page>();
    AcceleratorProcessManager::shared().addDelegate(page.get());
    std::vector<QString> events;
    QObject context;  // the traces reach the test on its own thread, and end with it
    QObject::connect(&AcceleratorProcessManager::shared(), &AcceleratorProcessManager::statusTraced, &context,
                     [&](EAcceleratorStatus, const QString& name) { events.push_back(name); });
    auto link = std::make_shared<ProcessManagerDaemonLink>();
    m_chain = std::make_unique<GameAccStartChain>(link);
    m_chain->startDelayMs = 0;
    m_chain->alertDelayMs = 0;
    m_chain->setSelection(g, zone, relay);
    QString failure;
    QObject::connect(m_chain.get(), &GameAccStartChain::startFailureAlertRequested,
                     [&](const QString&, const QString& text) { failure = text; });
    ASSERT_TRUE(runToEnd(90000)) << rig.logs();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString() << rig.logs();
    EXPECT_EQ(AcceleratorProcessManager::shared().accingGameId(), g.game_id);

    // The daemon's report reaches the app: on, with "CONNECTED".
    EXPECT_TRUE(spinUntil([&] { return page->heard(EAcceleratorStatus::on); }, 90000)) << rig.logs();
    EXPECT_TRUE(spinUntil(
        [&] { return std::find(events.begin(), events.end(), QString("CONNECTED")) != events.end(); },
        10000));
    // "CONNECTED" needs the relay node's login, which only the member's account passes.
    EXPECT_TRUE(AccelRig::waitForText(rig.logOf("relay"), "login ", std::chrono::seconds(10))) << rig.logs();
    // The daemon took the documents the app built.
    const std::string log = zvtest::readText(rig.daemonLog());
    const std::optional<QJsonObject> taken = documentAfter(log, "configJson: ");
    ASSERT_TRUE(taken.has_value()) << rig.logs();
    QString where;
    EXPECT_TRUE(sameButMasked(m_chain->accConfig(), *taken, "start", &where))
        << where.toStdString() << "\n"
        << QJsonDocument(m_chain->accConfig()).toJson().toStdString()
        << QJsonDocument(*taken).toJson().toStdString();
    QJsonObject other = m_chain->accConfig();
    other.insert("server", QJsonObject{{"address", "192.0.2.1"}, {"port", 9999}});
    EXPECT_FALSE(sameButMasked(other, *taken, "start", &where)) << "another server is told apart";
    EXPECT_NE(log.find("skyward.example.test", log.find("cn2Config:")), std::string::npos) << rig.logs();
    EXPECT_EQ(log.find(ZVUserManager::shared().userPwd()->toStdString()), std::string::npos);

    // Stop: the daemon ends off, and the next start's wait lets it go.
    AcceleratorProcessManager::shared().stopAcceleration();
    bool off = false;
    link->waitUntilOff([&] { off = true; });
    EXPECT_TRUE(spinUntil([&] { return off; }, 90000)) << rig.logs();
    EXPECT_TRUE(page->heard(EAcceleratorStatus::off));
    EXPECT_EQ(AcceleratorProcessManager::shared().status(), EAcceleratorStatus::off);
    EXPECT_TRUE(rig.waitStatus(2, std::chrono::seconds(60))) << rig.logs();

    AcceleratorProcessManager::shared().removeDelegate(page.get());
}

}  // namespace
