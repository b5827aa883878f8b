#pragma once

// What the game page's tests share: a session as rude as the manager (its
// flags change before its listeners hear of it, the gateway answer comes
// late, a stop only asks), the page in a container the size of the main
// window's content, and nodes whose every address is on the loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "Common/animationClock.h"
#include "Common/kwToastView.h"
#include "Main/GameAccDetail/gameAccDetailView.h"
#include "services/acceleration/accSession.h"
#include "tests/app/support/eventWait.h"

namespace gamePageTest {

// The page's kit: the real clock and the one toast, no picture loader.
struct PageKit {
    trimbly::AnimationClock clock;
    trimbly::Toasts toasts{clock};
    trimbly::UiKit kit() { return {&clock, nullptr, &toasts}; }
};

class FakeSession : public AccSession {
  public:
    EAcceleratorStatus state = EAcceleratorStatus::off;
    qint64 gameId = 0;
    bool startContecting = false;
    bool stopAcc = false;
    bool accSuccess = false;
    AccLineState line = AccLineState::ok;
    // With a daemon connection the gateway question is answered 50 ms later.
    bool remote = false;
    QString gateway;
    int stops = 0;
    int reportedStops = 0;

    EAcceleratorStatus status() const override { return state; }
    qint64 accingGameId() const override { return gameId; }
    bool isStartContecting() const override { return startContecting; }
    bool isStopAcc() const override { return stopAcc; }
    bool isAccSuccess() const override { return accSuccess; }
    AccLineState lineState() const override { return line; }
    void stopAcceleration() override {
        ++stops;
        stopAcc = true;
    }
    void stopAccelerationAndReport() override {
        ++reportedStops;
        stopAcc = true;
    }
    bool askGatewayAddress(QObject* context, std::function<void(const QString&)> reply) override {
        if (!remote) {
            return false;
        }
        const QString answer = gateway;
        QTimer::singleShot(50, context, [reply, answer] { reply(answer); });
        return true;
    }

    // A state change as the manager makes it: flags first, then the signal,
    // only when the state really changed. Off clears the flags half a second
    // later, as the manager does.
    void report(EAcceleratorStatus s, const QString& event = {}, std::optional<qint64> code = std::nullopt,
                const std::optional<QString>& message = std::nullopt) {
        const EAcceleratorStatus old = state;
        state = s;
        if (s == EAcceleratorStatus::connecting) {
            startContecting = true;
        }
        if (event == "CONNECTED") {
            accSuccess = true;
        }
        if (old == s) {
            return;
        }
        emit statusChanged(AcceleratorStatusChange{s, event, code, message});
        if (s == EAcceleratorStatus::off) {
            QTimer::singleShot(500, this, [this] {
                if (state == EAcceleratorStatus::off) {
                    startContecting = stopAcc = accSuccess = false;
                }
            });
        }
    }
    // Back to a session that never ran.
    void reset() {
        state = EAcceleratorStatus::off;
        gameId = 0;
        startContecting = stopAcc = accSuccess = remote = false;
        gateway.clear();
        stops = reportedStops = 0;
    }
};

// Runs what is posted to the main thread for a while.
inline void settle(int ms = 20) {
    appTest::waitFor([] { return false; }, ms);
}

inline ZVNodeInfoModel loopbackNode(const QString& name, const QString& ip, quint16 port,
                                    const QStringList& pathIps = {}, const QList<qint64>& des = {}) {
    ZVNodeInfoModel node;
    node.id = 1;
    node.host_name = name;
    node.publicip = ip;
    node.udping_port = port;
    node.support_protocol = "udp,tcp";
    node.node_source = "fix";
    for (const QString& p : pathIps) {
        JXNodePathInfo hop;
        hop.ip = p;
        node.path.append(hop);
    }
    node.des = des;
    return node;
}

inline GameZoneInfo zoneNamed(qint64 id, const QString& name, bool multiLink,
                              const QString& flag = "default") {
    GameZoneInfo zone;
    zone.acct_id = id;
    zone.name = name;
    zone.multilink = multiLink ? 1 : 0;
    zone.zoneFlag = flag;
    return zone;
}

// The text of a rich value label without its markup ("65 ms").
inline QString plain(QLabel* label) {
    QString t = label->text();
    t.remove(QRegularExpression("<[^>]*>"));
    return t;
}

}  // namespace gamePageTest
