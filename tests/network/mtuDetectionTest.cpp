/*
 * Runs the MTU search end to end through a Session, with the detector as its input and a relay
 * path as its output. An upload with an empty buffer sends the first probe, echoes come back
 * through the session, and each timer expiry without a pass moves the search to its next step
 * until the retries are used up. Most tests use a path that queues echoes and a timer fired by
 * hand, so they fix the exact order of events; the last two run on a real io_context. Both ends
 * need their session before the upload, and the KCP switch and the probe clock are global and are
 * put back afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <deque>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/common/session.h"
#include "daemon/network/mtuDetection.h"
#include "daemon/session/localUdp.h"
#include "tests/network/manualProbeTimer.h"

namespace zvproxy {
namespace {

using zvtest::ManualTimer;

// A relay path that carries datagrams up to `limit` bytes and echoes them
// (queued, so that the test decides when they arrive).
class FakePath : public OutputTransportBase {
  public:
    FakePath()
        : OutputTransportBase(
              EndPointAdapter(boost::asio::ip::make_address_v4("127.0.0.1"), 0, 17, "tunnel", 0, 0)) {}
    // Reports the full size even for a dropped probe, as a UDP send does, so the detector learns
    // of a loss only from a missing echo. The limit is inclusive: with 1400 a probe of 1400
    // passes.
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override {
        sent.push_back(static_cast<uint16_t>(buffer->size()));
        EXPECT_TRUE(endPoint);
        if (buffer->size() <= limit) {
            echoes.push_back(static_cast<uint16_t>(buffer->size()));
        }
        return buffer->size();
    }
    uint64_t recv(BufferPtr) override { return 0; }
    void asyncSend(BufferPtr, AsyncIoHandler) override {}
    void asyncRecv(BufferPtr, AsyncIoHandler) override {}
    void startReceive(BufferPtr) override {}
    void idle() override {}
    void switchBasicFlow(uint8_t) override {}
    void cancel() override {}
    void close() override {}
    int32_t socketHandle() override { return -1; }
    std::string describe() override { return "fake path"; }
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    // Hands every queued echo (and those they cause) back to the session.
    void deliver() {
        // An echo may make the detector send again, which appends to this queue during the call.
        // The front element stays in place meanwhile, so the pop afterwards removes the echo just
        // delivered.
        while (!echoes.empty()) {
            deliverOne(echoes.front());
            echoes.pop_front();
        }
    }
    // The payload is left unfilled because only the size matters here. Called directly, it can
    // play echoes that were not queued, such as duplicates or sizes that were not probed.
    void deliverOne(uint16_t size) {
        BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), size);
        buffer->set_size(size);
        getSession()->sendToInput(buffer, nullptr);
    }

    size_t limit = 0;
    std::vector<uint16_t> sent;
    std::deque<uint16_t> echoes;
};

struct Rig {
    // The result callback holds `this`, so a Rig has to stay where it was built.
    explicit Rig(size_t limit) {
        path->limit = limit;
        detector = std::make_shared<MtuDetection>(timer, [this](uint16_t mtu) { results.push_back(mtu); });
        session = std::make_shared<Session>(io, detector, path);
        detector->setSession(session);
        path->setSession(session);
        detector->setType("tunnel");
    }
    // With limit 0 this leaves one probe of 1400 sent, no echo, and the timer armed by the time
    // flush returns.
    void start() {
        detector->upload(BufferPtr(), std::make_shared<EndPointAdapter>(path->getRemoteEndPoint()));
        path->deliver();
        detector->flush();
    }
    // Timer expiries until the detector stops asking, echoes before each.
    void runRetries() {
        // The cap of 20 is well above the seven expiries a full search takes; it ends the loop if
        // the detector keeps arming its timer.
        for (int i = 0; i < 20 && timer->pending(); ++i) {
            timer->fire();
            path->deliver();
        }
    }

    Session::IoPtr io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
    std::shared_ptr<FakePath> path = std::make_shared<FakePath>();
    std::shared_ptr<MtuDetection> detector;
    std::shared_ptr<Session> session;
    std::vector<uint16_t> results;
};

class MtuDetectionTest : public ::testing::Test {
  protected:
    void TearDown() override { ClientConfigure::instance()->enableKcp = false; }
};

// One path limit with the probe sizes expected in order, and all results reported before and after
// the echo of the last probe is let through.
struct WorkedSequence {
    const char* name;
    size_t limit;
    bool kcp;
    std::vector<uint16_t> probes;
    std::vector<uint16_t> resultsBeforeLateEcho;
    std::vector<uint16_t> resultsAfterLateEcho;
};

TEST_F(MtuDetectionTest, WorkedSequences) {
    const std::vector<WorkedSequence> cases = {
        {"full size passes", 1400, false, {1400}, {1400}, {1400}},
        {"nothing passes", 0, false, {1400, 1400, 950, 725, 612, 556, 528, 514}, {500}, {500}},
        {"nothing passes, kcp", 0, true, {1400, 1400, 950, 725, 612, 556, 528, 514}, {470}, {470}},
        {"up to 1200", 1200, false, {1400, 1400, 950, 1175, 1287, 1231, 1203, 1189}, {1175}, {1175, 1189}},
        {"up to 1000", 1000, false, {1400, 1400, 950, 1175, 1062, 1006, 978, 1189}, {978}, {978}},
    };
    // After a timeout the next size lies halfway between the best size so far and the one that
    // failed; after a pass, halfway between that size and 1400. For limit 1200, 1400 fails twice,
    // 950 and 1175 pass, then (1175 + 1400) / 2 = 1287, 1231 and 1203 fail, and 1189 is the eighth
    // and last probe. With nothing passing the result is the floor of 500, or 470 with KCP.
    for (const WorkedSequence& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConfigure::instance()->enableKcp = c.kcp;
        Rig rig(c.limit);
        // Hold back the echo of the eighth probe to play it late.
        rig.detector->upload(BufferPtr(), std::make_shared<EndPointAdapter>(rig.path->getRemoteEndPoint()));
        rig.path->deliver();
        rig.detector->flush();
        // The 204 ticks are checked only while there is no result; if 1400 passed at once, the
        // value is compared with itself.
        EXPECT_EQ(rig.timer->armedTicks, rig.results.empty() ? 204u : rig.timer->armedTicks);
        for (int i = 0; i < 20 && rig.timer->pending(); ++i) {
            rig.timer->fire();
            // Leaves the loop right after the last probe is sent, with its echo still queued. For
            // limit 1200 the result is then 1175, and the delivery below raises it to 1189.
            if (rig.detector->retriesLeft() == 0) {
                break;
            }
            rig.path->deliver();
        }
        EXPECT_EQ(rig.path->sent, c.probes);
        EXPECT_EQ(rig.results, c.resultsBeforeLateEcho);
        rig.path->deliver();
        EXPECT_EQ(rig.results, c.resultsAfterLateEcho);
        EXPECT_EQ(rig.path->sent, c.probes) << "no probe after the last";
        EXPECT_FALSE(rig.timer->pending());
        rig.detector->flush();
        EXPECT_FALSE(rig.timer->pending()) << "a finished search arms no retry";
    }
}

TEST_F(MtuDetectionTest, IgnoresEchoesItDidNotAskFor) {
    Rig rig(0);
    rig.start();
    rig.path->deliverOne(0);     // empty
    // 1300 lies between 500 and 1400, so a range check would let it through; it must be refused
    // because no probe had that size.
    rig.path->deliverOne(1300);  // never sent
    rig.path->deliverOne(1500);  // above the bound
    EXPECT_EQ(rig.detector->best(), 500);
    EXPECT_EQ(rig.detector->lowest(), 500);
    EXPECT_EQ(rig.path->sent.size(), 1u);
    EXPECT_TRUE(rig.results.empty());
}

TEST_F(MtuDetectionTest, LateSmallEchoNeitherLowersBoundNorResult) {
    Rig rig(1200);
    rig.start();
    rig.runRetries();
    ASSERT_EQ(rig.results, (std::vector<uint16_t>{1175, 1189}));
    // A duplicate echo of the earlier 950 probe arrives late.
    rig.path->deliverOne(950);
    EXPECT_EQ(rig.results, (std::vector<uint16_t>{1175, 1189}));
    EXPECT_EQ(rig.detector->best(), 1189);
    EXPECT_EQ(rig.detector->highest(), 1400);
}

TEST_F(MtuDetectionTest, FullSizeEchoAfterRetryLoweredSizeReportsFullSize) {
    Rig rig(0);
    rig.start();
    rig.timer->fire();  // repeats 1400
    // The first expiry repeats the same size, and only the second steps down, to (500 + 1400) / 2
    // = 950.
    rig.timer->fire();  // 950
    ASSERT_EQ(rig.detector->current(), 950);
    // This echo is larger than the current probe yet belongs to one that was sent. Since 1400 is
    // the upper bound, the search ends at once and the timer is cleared.
    rig.path->deliverOne(1400);  // the first probe got through after all
    EXPECT_EQ(rig.results, (std::vector<uint16_t>{1400}));
    EXPECT_FALSE(rig.timer->pending());
}

TEST_F(MtuDetectionTest, FlushRestartsCountdownAndCloseStopsRetries) {
    Rig rig(0);
    rig.start();
    EXPECT_TRUE(rig.timer->pending());
    rig.detector->flush();
    EXPECT_EQ(rig.timer->armedTicks, 204u);
    // Closing the session reaches the detector's timer and stops it for good: a stopped
    // ManualTimer ignores later calls to arm.
    rig.session->close();
    EXPECT_FALSE(rig.timer->pending());
    EXPECT_TRUE(rig.timer->stopped());
}

TEST_F(MtuDetectionTest, EngineTimerRetriesOnTheIoContext) {
    ProbeClock::setSpeedUp(8);
    auto io = boost::make_shared<boost::asio::io_context>();
    auto path = std::make_shared<FakePath>();
    std::vector<uint16_t> results;
    // Given an io_context instead of a timer, the detector runs its retries there. The path keeps
    // its default limit of 0, so all eight probes are lost and the result is 500.
    auto detector = std::make_shared<MtuDetection>(io, [&](uint16_t mtu) { results.push_back(mtu); });
    auto session = std::make_shared<Session>(io, detector, path);
    detector->setSession(session);
    path->setSession(session);
    detector->upload(BufferPtr(), std::make_shared<EndPointAdapter>(path->getRemoteEndPoint()));
    detector->flush();
    // Returns as soon as no handler is left; the five seconds are only an upper limit.
    io->run_for(std::chrono::seconds(5));
    ProbeClock::setSpeedUp(1);
    EXPECT_EQ(path->sent.size(), 8u);
    EXPECT_EQ(results, (std::vector<uint16_t>{500}));
}

}  // namespace
}  // namespace zvproxy

namespace zvproxy {
namespace {

// A real UDP path on loopback whose far end drops every datagram above a set
// size and echoes the rest, the way a relay path with a smaller MTU behaves.
TEST(MtuDetectionPath, FindsTheLargestSizeThatGetsThrough) {
    ProbeClock::setSpeedUp(8);
    auto io = boost::make_shared<boost::asio::io_context>();
    using boost::asio::ip::udp;
    udp::socket far(*io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    std::array<uint8_t, 2048> bytes{};
    udp::endpoint from;
    constexpr size_t kLimit = 1234;
    // Each receive starts the next one, and an error ends the chain. The handlers refer to the
    // socket, the buffer and `serve` itself by reference, so these must outlive every run of the
    // io_context.
    std::function<void()> serve = [&]() {
        far.async_receive_from(boost::asio::buffer(bytes), from, [&](auto error, size_t got) {
            if (error) {
                return;
            }
            if (got <= kLimit) {
                far.send_to(boost::asio::buffer(bytes.data(), got), from);
            }
            serve();
        });
    };
    serve();
    EndPointAdapter to(boost::asio::ip::make_address_v4("127.0.0.1"), far.local_endpoint().port(), 17,
                       "tunnel", 0, 0);
    std::vector<uint16_t> results;
    auto detector = std::make_shared<MtuDetection>(io, [&](uint16_t mtu) { results.push_back(mtu); });
    auto path = std::make_shared<LocalUdp>(to);
    path->connect(*io, to, "");
    auto session = std::make_shared<Session>(io, detector, path);
    detector->setSession(session);
    path->setSession(session);
    detector->setType("tunnel");
    detector->upload(BufferPtr(), std::make_shared<EndPointAdapter>(to));
    detector->flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Runs in short slices so that retriesLeft can be checked in between. The pending receive of
    // the far socket keeps the io_context supplied with work, so it is not left stopped from one
    // slice to the next.
    while (detector->retriesLeft() != 0 && std::chrono::steady_clock::now() < deadline) {
        io->run_for(std::chrono::milliseconds(10));
    }
    io->run_for(std::chrono::milliseconds(100));  // a late echo of the last probe
    ProbeClock::setSpeedUp(1);
    // results.back() below needs at least one element, so an empty list has to end the test here.
    ASSERT_FALSE(results.empty());
    EXPECT_LE(results.back(), kLimit);
    // By the same halving, 1234 lets 950, 1175 and 1231 through while 1400, 1287, 1315 and 1273
    // fail, so 1231 is the size expected; the margin of 20 accepts anything from 1214.
    EXPECT_GE(results.back(), kLimit - 20) << "the search should get close to the path limit";
    for (size_t i = 1; i < results.size(); ++i) {
        EXPECT_GT(results[i], results[i - 1]) << "a later result may only be better";
    }
    session->close();
}

}  // namespace
}  // namespace zvproxy
