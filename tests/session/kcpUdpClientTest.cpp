// The KCP client of the UDP tunnels: duplication count, timer re-arming, the
// datagrams it puts on the socket and the messages it delivers.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <thread>

#include "daemon/common/clientConfigure.h"
#include "daemon/session/kcpUdpClient.h"
#include "testbed/relay-node/tunnelHarness.h"
#include "tests/session/fakePeer.h"

using namespace zvproxy;
using namespace zvtest;
using std::chrono::milliseconds;

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                 (static_cast<uint32_t>(b[at + 3]) << 24));
}

std::vector<uint8_t> segment(uint32_t conv, uint8_t cmd, uint32_t sn, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> s(24 + data.size(), 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, conv);
    s[4] = cmd;
    s[6] = 128;
    put(12, sn);
    put(20, static_cast<uint32_t>(data.size()));
    if (!data.empty())
        std::memcpy(s.data() + 24, data.data(), data.size());
    return s;
}

struct KcpRig {
    FakeUdpRelay peer;
    EngineThread engine;
    std::shared_ptr<KcpUdpClient> client = std::make_shared<KcpUdpClient>();
    std::mutex m;
    std::vector<std::vector<uint8_t>> messages;

    explicit KcpRig(uint8_t fixedDup) {
        ClientConfigure::instance()->fixedDup = fixedDup;
        engine.run([&] {
            auto socket = std::make_shared<FlowSocket>(engine.io());
            socket->open(boost::asio::ip::udp::v4());
            socket->connect({boost::asio::ip::address_v4::loopback(), peer.port()});
            return client->init(0x1234, socket, 1400, [this](BufferPtr b) {
                std::lock_guard<std::mutex> lock(m);
                messages.emplace_back(b->c_data(), b->c_data() + b->size());
            });
        });
    }
    ~KcpRig() {
        engine.run([&] {
            client->release();
            return 0;
        });
        ClientConfigure::instance()->fixedDup = 0;
    }
};

}  // namespace

TEST(KcpUdpClient, DuplicationCountIsClampedAndFollowsTheSetting) {
    KcpRig rig(0);
    struct Case {
        int given;
        uint8_t expected;
    };
    for (const Case c : {Case{2, 2}, Case{0, 1}, Case{9, 5}, Case{256, 1}, Case{261, 5}, Case{3, 3}}) {
        EXPECT_EQ(rig.engine.run([&] {
            rig.client->setDup(c.given);
            return rig.client->getDup();
        }),
                  c.expected)
            << c.given;
    }
    rig.engine.run([&] {
        rig.client->release();
        return 0;
    });
    EXPECT_EQ(rig.client->getDup(), 1);
    EXPECT_EQ(rig.engine.run([&] { return rig.client->send(makeBuffer(std::vector<uint8_t>(10, 1))); }), 0);
}

TEST(KcpUdpClient, TimerRearmsOneToTenMillisecondsAhead) {
    EXPECT_EQ(KcpUdpClient::rearmTicks(1000, 1002), 2u);
    EXPECT_EQ(KcpUdpClient::rearmTicks(1000, 1000), 3u);
    EXPECT_EQ(KcpUdpClient::rearmTicks(1000, 6000), 3u);
    EXPECT_EQ(KcpUdpClient::rearmTicks(0xFFFFFFFFu, 4), 5u);  // across the 32-bit wrap
}

TEST(KcpUdpClient, SegmentsWithTheDuplicationCommandsOnTheWire) {
    KcpRig rig(3);
    // The control push {1, 1, 3} goes out three times at the first update.
    for (int copy = 0; copy < 3; ++copy) {
        auto d = rig.peer.recv();
        ASSERT_TRUE(d) << copy;
        ASSERT_EQ(d->size(), 27u);
        EXPECT_EQ(le32(*d, 0), 0x1234u);
        EXPECT_EQ((*d)[4], 85);
        EXPECT_EQ(le32(*d, 20), 3u);
        EXPECT_EQ(std::vector<uint8_t>(d->begin() + 24, d->end()), (std::vector<uint8_t>{1, 1, 3}));
    }
    // The peer's 86 ends the pushes; data then goes out three times alone.
    rig.engine.run([&] {
        rig.client->input(makeBuffer(segment(0x1234, 86, 0, {})));
        return 0;
    });
    int drained = 0;
    while (rig.peer.recv(30) && drained < 300)
        ++drained;  // pushes already on their way
    ASSERT_LT(drained, 300);
    EXPECT_EQ(rig.engine.run([&] { return rig.client->send(makeBuffer(std::vector<uint8_t>(100, 0xAB))); }),
              100);
    std::vector<std::vector<uint8_t>> copies;
    for (int i = 0; i < 3; ++i) {
        auto d = rig.peer.recv();
        ASSERT_TRUE(d);
        copies.push_back(*d);
    }
    EXPECT_EQ(copies[0].size(), 124u);
    EXPECT_EQ(copies[0][4], 81);
    EXPECT_EQ(copies[0], copies[1]);
    EXPECT_EQ(copies[1], copies[2]);
}

TEST(KcpUdpClient, TwoMessagesInOneDatagramAreDeliveredInOrder) {
    KcpRig rig(1);
    std::vector<uint8_t> datagram = segment(0x1234, 81, 0, {'a', 'b'});
    const std::vector<uint8_t> second = segment(0x1234, 81, 1, {'c'});
    datagram.insert(datagram.end(), second.begin(), second.end());
    rig.engine.run([&] {
        rig.client->input(makeBuffer(datagram));
        return 0;
    });
    std::lock_guard<std::mutex> lock(rig.m);
    ASSERT_EQ(rig.messages.size(), 2u);
    EXPECT_EQ(rig.messages[0], (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(rig.messages[1], (std::vector<uint8_t>{'c'}));
}

// An idle conversation lets its timer rest; the send that wakes it brings the
// clock up to date first, so the segment is not taken for overdue and sent a
// second time at the next step, and its acknowledgement lets the timer rest again.
TEST(KcpUdpClient, TimerRestsWhileNothingIsPendingAndTheWakingSendGoesOnce) {
    KcpRig rig(1);
    auto resting = [&] { return rig.engine.run([&] { return rig.client->timerResting(); }); };
    ASSERT_TRUE(waitUntil(resting, milliseconds(3000)));
    std::this_thread::sleep_for(milliseconds(400));  // the clock the control block holds grows stale
    EXPECT_EQ(rig.engine.run([&] { return rig.client->send(makeBuffer(std::vector<uint8_t>(100, 0xCD))); }),
              100);
    EXPECT_FALSE(resting());
    const auto data = rig.peer.recv();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 124u);
    EXPECT_EQ((*data)[4], 81);
    // Well inside any retransmission time-out: nothing is sent again.
    EXPECT_TRUE(rig.peer.nothingWithin(60));
    // The peer acknowledges sn 0 (echoing its time stamp); nothing is left to flush.
    std::vector<uint8_t> ack = segment(0x1234, 82, 0, {});
    std::memcpy(ack.data() + 8, data->data() + 8, 4);  // ts
    ack[16] = 1;                                       // una
    rig.engine.run([&] {
        rig.client->input(makeBuffer(ack));
        return 0;
    });
    EXPECT_TRUE(waitUntil(resting, milliseconds(3000)));
    EXPECT_TRUE(rig.peer.nothingWithin(300));
}
