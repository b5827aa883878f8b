#pragma once

// The game page as the app runs it, inside the client namespace of the
// acceleration test network (testbed/accel): the real acceleration manager
// and helper manager against the real daemon that helperd.sh started there,
// the start chain against the test service on the namespace's own loopback,
// and the line probes against the relay node through the impairment hop.
// The process that brings the network up runs a second copy of itself inside
// the namespace (runInside) with ZV_PAGE_NET naming the network; that copy
// makes the page (PageNetSession).
#include <QApplication>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <optional>

#include "Common/zvCustomHoverView.h"
#include "Main/GameAccDetail/gameAccBottomBtnView.h"
#include "Main/GameAccDetail/gameAccDetailView.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/acceleration/processManagerDaemonLink.h"
#include "services/common/appSettings.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/identity/commonTool.h"
#include "services/store/recordStore.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/gamePage/gamePageSupport.h"
#include "tests/e2e/accelRig.h"

namespace pageNet {

// The network the process runs in (ZV_PAGE_NET), when it is the inner copy.
inline std::optional<std::string> insideNetwork() {
    const QByteArray prefix = qgetenv("ZV_PAGE_NET");
    if (prefix.isEmpty()) {
        return std::nullopt;
    }
    return prefix.toStdString();
}

// The relay node's account for the member as the engine presents it.
inline std::string relayAccount(qint64 gameId, const QString& password) {
    const QString sn = CommonTool::platformUUID().value_or(CommonTool::deviceCode());
    return QStringLiteral("alice&60&%1&%2:%3").arg(gameId).arg(sn, password).toStdString();
}

// Runs this program again inside the network's client namespace, in a
// private D-Bus session with its own keyring, with only `filter` selected.
inline zvtest::Result runInside(zvtest::AccelRig& rig, const std::string& keyringSession,
                                const std::string& filter, std::chrono::seconds timeout,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "ZV_PAGE_NET=" + rig.prefix(),
                                     "QT_QPA_PLATFORM=offscreen",
                                     "/sbin/ip",
                                     "netns",
                                     "exec",
                                     rig.client(),
                                     keyringSession,
                                     QCoreApplication::applicationFilePath().toStdString(),
                                     "--gtest_filter=" + filter};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return zvtest::runFor(argv, timeout);
}

// The page with the app's own managers, pointed at the network's daemon.
class PageNetSession {
  public:
    // prefix: the network; bundledDaemon: the daemon build the helper check
    // compares the running one with.
    PageNetSession(const std::string& prefix, const QString& bundledDaemon, const QString& installer)
        : m_rig(prefix) {
        const QString daemonDir = QString::fromStdString(m_rig.daemonDir());
        AppSettings& settings = AppSettings::shared();
        settings.setValue("kHelperSocketPath", daemonDir + "/run/helper.sock");
        settings.setValue("kHelperMessageDir", daemonDir + "/group/kProxyConfigHelperMessage");
        // The daemon runs already: the check finds it installed at a place of
        // this run's and never installs.
        const QString installed = m_dir.filePath("installed/com.vorel.Pondrake.helper");
        QDir().mkpath(m_dir.filePath("installed"));
        std::ofstream(installed.toStdString()) << "an installed daemon";
        settings.setValue("kHelperInstalledPath", installed);
        settings.setValue("kHelperBundledPath", bundledDaemon);
        settings.setValue("kHelperInstallerPath", installer);
        settings.setValue("kHelperInstallRoot", m_dir.filePath("root"));
        settings.setValue("kHelperInstallElevation", "direct");
        RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite"));

        m_container.resize(GameAccDetailView::kWidth, GameAccDetailView::kHeight);
        m_container.show();
        GamePageHooks hooks;
        hooks.showFailureAlert = [this](const QString& title, const QString& message, std::function<void()>) {
            alerts.append(title + ": " + message);
        };
        hooks.showToast = [](const QString&) {};
        m_acceleration =
            std::make_unique<AccelerationController>(m_session, std::make_shared<ProcessManagerDaemonLink>());
        m_acceleration->alertDelayMs = 0;
        m_page = std::make_unique<GameAccDetailView>(*m_acceleration, m_kit.kit(), hooks);
        // Every page state it passes, sampled, so a short one is seen too.
        QObject::connect(&m_sampler, &QTimer::timeout, [this] {
            if (states.isEmpty() || states.last() != m_page->uiStatus()) {
                states.append(m_page->uiStatus());
            }
        });
        m_sampler.start(10);
    }
    ~PageNetSession() {
        m_sampler.stop();
        m_page.reset();
        m_acceleration.reset();
        AcceleratorProcessManager::shared().setConnectSuccessBlock({});
        RecordStore::shared().tearDown();
    }

    zvtest::AccelRig& rig() { return m_rig; }
    GameAccDetailView& page() { return *m_page; }
    AccelerationController& acceleration() { return *m_acceleration; }
    QWidget& container() { return m_container; }

    void show(const ZVGameInfo& game, const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
        m_page->show(&m_container, game, zone, node, false);
    }
    // A real click on the page's accelerate button.
    void pressAccelerate() {
        QWidget* start = m_page->btnView()->startView();
        QTest::mouseClick(start, Qt::LeftButton, {}, start->rect().center());
    }
    void pressStop() {
        QWidget* stop = m_page->btnView()->stopView();
        QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
    }

    // A figure of the panel ("41" of "41 ms"), when it shows one.
    static std::optional<double> figure(QLabel* label) {
        QString text = label->text();
        text.remove(QRegularExpression("<[^>]*>"));
        const QRegularExpressionMatch m = QRegularExpression("^\\s*(\\d+(?:\\.\\d+)?)").match(text);
        if (!m.hasMatch()) {
            return std::nullopt;
        }
        return m.captured(1).toDouble();
    }
    std::optional<double> delay() const { return figure(m_page->delayValueLabel()); }
    std::optional<double> loss() const { return figure(m_page->lossValueLabel()); }

    QList<EAcceleratorUIStatus> states;
    QStringList alerts;

  private:
    zvtest::AccelRig m_rig;
    QTemporaryDir m_dir;
    ManagerAccSession m_session{AcceleratorProcessManager::shared()};
    gamePageTest::PageKit m_kit;
    std::unique_ptr<AccelerationController> m_acceleration;
    QWidget m_container;
    std::unique_ptr<GameAccDetailView> m_page;
    QTimer m_sampler;
};

// The game, zone and node the page accelerates in the test network: the
// relay node answering the node probe on its echo port.
class PageNetFixture : public chainTest::ChainFixture {
  protected:
    ZVGameInfo netGame() { return game(9001); }
    GameZoneInfo netZone() {
        GameZoneInfo zone = netGame().zone_info[0];
        zone.selectSecondIndex = 1;
        return zone;
    }
    ZVNodeInfoModel netNode() {
        ZVNodeInfoModel relay = node(102);
        relay.publicip = zvtest::AccelRig::kRelayIp;
        relay.udping_port = 9993;
        return relay;
    }
};

}  // namespace pageNet
