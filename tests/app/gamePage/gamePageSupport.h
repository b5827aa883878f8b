#pragma once

// What the game page's tests share: a session as rude as the manager (its
// flags change before the delegates hear of it, the gateway answer comes
// late, a stop only asks), the page in a container the size of the main
// window's content, and nodes whose every address is on the loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <vector>

#include "Main/GameAccDetail/gameAccDetailView.h"
#include "services/acceleration/accSession.h"
#include "tests/app/support/eventWait.h"

namespace gamePageTest {

class FakeSession : public AccSession {
  public:
    EAcceleratorStatus state = EAcceleratorStatus::off;
    qint64 gameId = 0;
    bool startContecting = false;
    bool stopAcc = false;
    bool accSuccess = false;
    // With a daemon connection the gateway question is answered 50 ms later.
    bool remote = false;
    QString gateway;
    int stops = 0;
    std::vector<AcceleratorProcessManagerDelegate*> delegates;

    EAcceleratorStatus status() const override { return state; }
    qint64 accingGameId() const override { return gameId; }
    bool isStartContecting() const override { return startContecting; }
    bool isStopAcc() const override { return stopAcc; }
    bool isAccSuccess() const override { return accSuccess; }
    void addDelegate(AcceleratorProcessManagerDelegate* d) override {
        if (!hasDelegate(d)) {
            delegates.push_back(d);
        }
    }
    void removeDelegate(AcceleratorProcessManagerDelegate* d) override { std::erase(delegates, d); }
    bool hasDelegate(AcceleratorProcessManagerDelegate* d) const override {
        return std::find(delegates.begin(), delegates.end(), d) != delegates.end();
    }
    void stopAcceleration() override {
        ++stops;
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

    // A state change as the manager makes it: flags first, then each
    // delegate, only when the state really changed. Off clears the flags
    // half a second later, as the manager does.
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
        for (AcceleratorProcessManagerDelegate* d : std::vector(delegates)) {
            if (auto* page = dynamic_cast<GameAccDetailView*>(d)) {
                page->handleStatusChange(s, event, code, message);
            }
        }
        if (s == EAcceleratorStatus::off) {
            QTimer::singleShot(500, qApp, [this] {
                if (state == EAcceleratorStatus::off) {
                    startContecting = stopAcc = accSuccess = false;
                }
            });
        }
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
