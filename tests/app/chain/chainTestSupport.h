/*
 * Puts a fresh GameAccStartChain for each test on a daemon link that answers from plain fields, so
 * a test sets those fields, calls runToEnd and reads what the chain sent. The link's own answers
 * are queued on the Qt event loop, so a run moves on only while the loop spins, which
 * netTest::waitFor does. The signed-in member and the singletons outlive a test; SetUp therefore
 * clears the request log and the link selection before it builds the chain.
 */
#pragma once

// What the start-chain tests share: the test service with a signed-in member
// (its password known), the world's games and nodes, a fake of the daemon
// side, and a prober that answers from a table instead of the network.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include "services/account/zvUserManager.h"
#include "services/nodes/multiLinkSelection.h"
#include "services/nodes/shortestPathExchange.h"
#include "services/report/dataUploadManager.h"
#include "services/startchain/gameAccStartChain.h"
#include "tests/app/net/netTestSupport.h"

namespace chainTest {

class FakeDaemon : public StartChainDaemon {
  public:
    HelperResult helper = HelperResult::connected;
    bool present = true;
    // While false, waitUntilOff keeps its callback in pendingOff until reportOff is called.
    bool off = true;
    int connectCalls = 0;
    qint64 preparedGame = 0;
    // One pair per accepted start, in call order: the acceleration document first, the divert
    // document second.
    QList<QPair<QJsonObject, QJsonObject>> sent;
    std::function<void()> pendingOff;

    void prepareStart(qint64 gameId) override { preparedGame = gameId; }
    // Set: the helper's answer waits in pendingConnect until the test gives it.
    bool holdConnect = false;
    std::function<void(HelperResult)> pendingConnect;

    void connectHelper(std::function<void(HelperResult)> done) override {
        ++connectCalls;
        if (holdConnect) {
            // The call is already counted here, so a test can wait for connectCalls to rise before
            // it answers through pendingConnect.
            pendingConnect = std::move(done);
            return;
        }
        // Copied at the time of the call: changing helper afterwards affects the next connect, not
        // the answer already queued. The queued lambda also holds nothing of this object.
        const HelperResult result = helper;
        QTimer::singleShot(0, [done, result] { done(result); });
    }
    void waitUntilOff(std::function<void()> done) override {
        if (off) {
            QTimer::singleShot(0, done);
        } else {
            // There is room for one waiter; a second call while the daemon is on replaces the
            // first callback.
            pendingOff = std::move(done);
        }
    }
    bool startAcceleration(const QJsonObject& accConfig, const QJsonObject& diverConfig) override {
        // A refused start leaves no entry in sent, so the size of sent counts accepted starts
        // only.
        if (!present) {
            return false;
        }
        sent.append({accConfig, diverConfig});
        return true;
    }
    void reportOff() {
        off = true;
        if (pendingOff) {
            // The member is emptied before the callback runs, because the callback may call
            // waitUntilOff again. Clearing it afterwards could wipe a newly stored waiter.
            auto done = std::move(pendingOff);
            pendingOff = {};
            done();
        }
    }
};

// Probes answered from a set of "ip:port" (TCP and UDP) and "ip" (ICMP) that
// answer, with a fixed delay each; everything else goes unanswered.
inline JXCheckPortOperation::Prober tableProber(QSet<QString> answering, QMap<QString, int64_t> delays = {}) {
    // The delay is only the number reported: each answer comes after about 1 ms, whatever the
    // table says. The returned cancel function does nothing, so a cancelled probe still calls
    // result and then stop.
    return [answering, delays](PingType type, const std::string& ip, uint16_t port,
                               std::function<void(int64_t)> result,
                               std::function<void()> stop) -> std::function<void()> {
        const QString key = type == PingType::icmp ? QString::fromStdString(ip)
                                                   : QString::fromStdString(ip) + ":" + QString::number(port);
        const int64_t delay = answering.contains(key) ? delays.value(key, 5) : -1;
        QTimer::singleShot(1, qApp, [result, stop, delay] {
            result(delay);
            stop();
        });
        return [] {};
    };
}

// Stands in for the game chooser: it hands the exchange the game under test and keeps the paths
// the exchange sets, for fetchPaths to read back.
class ChooserStub : public ShortestPathExchange::Chooser {
  public:
    std::optional<ZVGameInfo> chosenGame;
    std::optional<JXZoneNodePathInfo> mainZonePathInfo;
    QList<JXZoneNodePathInfo> multiZoneInfos;
    std::optional<ZVGameInfo> game() const override { return chosenGame; }
    void setPaths(const JXZoneNodePathInfo& main, const QList<JXZoneNodePathInfo>& multi) override {
        mainZonePathInfo = main;
        multiZoneInfos = multi;
    }
};

// The test service's member signed in, with the password the start document
// carries (asked of the service as the chain does).
inline void signInWithPassword() {
    // A fatal assertion only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NO_FATAL_FAILURE(netTest::signInMember());
    std::optional<QString> password;
    bool got = false;
    ZVUserManager::shared().requestMemberPassword([&](const std::optional<QString>& p) {
        password = p;
        // A flag of its own, since an empty password is also an answer and must end the wait.
        got = true;
    });
    ASSERT_TRUE(netTest::waitFor([&] { return got; }));
    ASSERT_TRUE(password.has_value());
}

// A game and a node of the test service's world.
inline QJsonObject worldObject(const char* list, qint64 id) {
    for (const QJsonValue& v : netTest::ServiceEnvironment::get().service().world().value(list).toArray()) {
        if (v.toObject().value("id").toInteger() == id) {
            return v.toObject();
        }
    }
    // This failure doesn't stop the test: the caller goes on with a model built from an empty
    // object.
    ADD_FAILURE() << "no " << list << " " << id;
    return {};
}
inline ZVGameInfo worldGame(qint64 id) {
    return ZVGameInfo(worldObject("games", id));
}
inline ZVNodeInfoModel worldNode(qint64 id) {
    return ZVNodeInfoModel(worldObject("nodes", id));
}

class ChainFixture : public ::testing::Test {
  public:
    void SetUp() override {
        auto& env = netTest::ServiceEnvironment::get();
        env.resetSettings();
        DataUploadManager::shared().retryDelayMs = 50;
        // The sign-in is reused across tests and repeated only if an earlier test signed out or
        // the password is not held.
        if (!ZVUserManager::shared().isSignedIn() || !ZVUserManager::shared().userPwd()) {
            ASSERT_NO_FATAL_FAILURE(signInWithPassword());
        }
        // Cleared after the sign-in, so the sign-in's requests don't show up when a test looks
        // through the log.
        env.service().clearLog();
        MultiLinkSelection::shared() = MultiLinkSelection();
        m_daemon = std::make_shared<FakeDaemon>();
        m_chain = std::make_unique<GameAccStartChain>(m_daemon);
        // Both delays are zeroed so that runs don't sit through them. A test that builds its own
        // chain has to set them again.
        m_chain->startDelayMs = 0;
        m_chain->alertDelayMs = 0;
    }

    void TearDown() override { m_chain.reset(); }

    testService::Service& service() { return netTest::ServiceEnvironment::get().service(); }
    const QJsonObject& world() { return service().world(); }

    ZVGameInfo game(qint64 id) { return worldGame(id); }
    QJsonObject nodeJson(qint64 id) { return worldObject("nodes", id); }
    ZVNodeInfoModel node(qint64 id) { return worldNode(id); }

    // The multi-link zone's paths through the shortest-path exchange.
    ShortestPathExchange::Paths fetchPaths(const ZVGameInfo& g, const GameZoneInfo& zone) {
        auto chooser = std::make_shared<ChooserStub>();
        chooser->chosenGame = g;
        bool done = false;
        bool ok = false;
        QList<ZVNodeInfoModel> nodes;
        const QList<JXCheckNodeInfo> measured{[] {
            JXCheckNodeInfo t;
            t.ip = "203.0.113.21";
            t.delay = 35;
            return t;
        }()};
        // The address and its 35 ms are given twice, as a measured node and in the delay map, and
        // the two should stay equal.
        ShortestPathExchange::requestShortestPath(measured, true,
                                                  [&](bool success, const QList<ZVNodeInfoModel>& list) {
                                                      ok = success;
                                                      nodes = list;
                                                      done = true;
                                                  },
                                                  chooser, zone, {{"203.0.113.21", 35}});
        EXPECT_TRUE(netTest::waitFor([&] { return done; }));
        EXPECT_TRUE(ok);
        // The result is what the exchange set on the chooser; the node list from the callback is
        // dropped. After a failed exchange the paths may be empty, as the checks above don't stop
        // the test.
        ShortestPathExchange::Paths paths;
        paths.main = chooser->mainZonePathInfo;
        paths.others = chooser->multiZoneInfos;
        return paths;
    }

    // Runs the chain until the documents are sent or it fails.
    bool runToEnd(int timeoutMs = 30000) {
        bool ended = false;
        // Connected before the start, so a signal sent from within beginAcceleration is not
        // missed.
        auto c1 = QObject::connect(m_chain.get(), &GameAccStartChain::documentsSent, [&] { ended = true; });
        auto c2 = QObject::connect(m_chain.get(), &GameAccStartChain::startFailureAlertRequested,
                                   [&] { ended = true; });
        m_chain->beginAcceleration();
        // True means the run ended, either way; false means the time ran out. Callers must find
        // out for themselves whether it succeeded, for example from the sent documents.
        const bool ok = netTest::waitFor([&] { return ended; }, timeoutMs);
        // The lambdas refer to the local flag, so they must be gone before this function returns,
        // or a later run's signal would write to a dead variable.
        QObject::disconnect(c1);
        QObject::disconnect(c2);
        return ok;
    }

    std::shared_ptr<FakeDaemon> m_daemon;
    std::unique_ptr<GameAccStartChain> m_chain;
};

}  // namespace chainTest
