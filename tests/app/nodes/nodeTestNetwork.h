#pragma once

// What the node tests share: a network namespace of the test program's own
// (entered before the test service starts, so the service's loopback is in
// it too), a TUN device answering for the world's generated relay nodes, the
// test service, and a clock whose time and timers move only by hand.

#include <gtest/gtest.h>

#include <QMap>
#include <QPointer>
#include <QTest>
#include <memory>

#include "platform/probe/globalPing.h"
#include "services/account/zvUserManager.h"
#include "services/nodes/nodeProbeSeams.h"
#include "testbed/nodes/nodeEchoTun.h"
#include "tests/app/net/netTestSupport.h"
#include "tests/probe/privateNetwork.h"

namespace nodeTest {

class Network : public ::testing::Environment {
  public:
    static Network*& instance() {
        static Network* current = nullptr;
        return current;
    }
    void SetUp() override {
        instance() = this;
        problem = probeTest::enterPrivateNetwork();
        if (!problem.empty()) {
            return;
        }
        // Silent nodes end their probe after this long.
        QWGlobalPing::setReplyTimeout(std::chrono::milliseconds(800));
        auto& env = netTest::ServiceEnvironment::get();
        env.resetSettings();
        // The node list is for signed-in members only.
        bool done = false;
        ZVUserManager::shared().requestMemberDetail(QStringLiteral("cred-alice-7f3a9c"), {},
                                                    [&](bool) { done = true; });
        if (!netTest::waitFor([&] { return done; }) || !ZVUserManager::shared().isSignedIn()) {
            problem = "cannot sign the test member in";
            return;
        }
        zvtest::NodeEchoConfig config;
        config.node = testService::echoBehaviour(env.service().generatedNodes());
        echo = std::make_unique<zvtest::NodeEchoTun>(config);
        std::string error;
        if (!echo->start(&error)) {
            problem = error;
        }
    }
    void TearDown() override {
        echo.reset();
        instance() = nullptr;
    }
    std::string problem;
    std::unique_ptr<zvtest::NodeEchoTun> echo;
};

inline Network& network() {
    return *Network::instance();
}

#define NEED_NODE_NETWORK()                          \
    if (!nodeTest::network().problem.empty()) {      \
        GTEST_SKIP() << nodeTest::network().problem; \
    }

// Time that moves only through advance(); due timers run in time order.
class ManualProbeClock : public ProbeClock {
  public:
    double nowSeconds() const override { return m_now; }
    quint64 schedule(int ms, QObject* context, std::function<void()> task) override {
        const quint64 handle = m_next++;
        m_timers.insert(handle, Timer{m_now + ms / 1000.0, context, std::move(task)});
        return handle;
    }
    void cancel(quint64 handle) override { m_timers.remove(handle); }
    void advance(double seconds) {
        const double until = m_now + seconds;
        for (;;) {
            auto due = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->at <= until && (due == m_timers.end() || it->at < due->at)) {
                    due = it;
                }
            }
            if (due == m_timers.end()) {
                break;
            }
            m_now = due->at;
            Timer timer = *due;
            m_timers.erase(due);
            if (timer.context) {
                timer.task();
            }
        }
        m_now = until;
    }
    int pending() const { return static_cast<int>(m_timers.size()); }
    void setNow(double now) { m_now = now; }

  private:
    struct Timer {
        double at = 0;
        QPointer<QObject> context;
        std::function<void()> task;
    };
    double m_now = 1'700'000'000.0;
    quint64 m_next = 1;
    QMap<quint64, Timer> m_timers;
};

// Reachability reported by hand.
class HandReachability : public NetworkReachability {
  public:
    void startListening() override {}
    void report(ReachabilityStatus status) { emit statusChanged(status); }
};

}  // namespace nodeTest
