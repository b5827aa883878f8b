// Round trips the KCP end takes from the time stamps a peer sends back: a
// stamp from far in the past (a peer's forgery, or a wrapped clock) must leave
// the averages and the retransmission time in range, without overflow (found
// by the KCP fuzz target).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "daemon/kcp/kcp.h"

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// An acknowledgement segment of conversation conv for sn, stamped ts.
std::vector<uint8_t> ackSegment(uint32_t conv, uint32_t ts, uint32_t sn) {
    std::vector<uint8_t> out;
    put32(out, conv);
    out.push_back(IKCP_CMD_ACK);
    out.push_back(0);
    out.push_back(128);
    out.push_back(0);
    put32(out, ts);
    put32(out, sn);
    put32(out, 0);  // una
    put32(out, 0);  // no data
    return out;
}

int discard(const char*, int, ikcpcb*, void*) {
    return 0;
}

}  // namespace

TEST(KcpPeerTime, StampsFromLongAgoKeepTheRetransmissionTimeInRange) {
    const uint32_t conv = 0x01020304;
    for (const uint32_t age : {0x7FFFFFF0u, 0x40000000u, 70000u}) {
        ikcpcb* kcp = ikcp_create(conv, nullptr);
        ikcp_setoutput(kcp, &discard);
        ikcp_update(kcp, age);
        for (int i = 0; i < 4; ++i) {
            const std::vector<uint8_t> ack = ackSegment(conv, 0, static_cast<uint32_t>(i));
            ASSERT_EQ(
                ikcp_input(kcp, reinterpret_cast<const char*>(ack.data()), static_cast<long>(ack.size())), 0);
        }
        EXPECT_GE(kcp->rx_srtt, 1) << age;
        EXPECT_LE(kcp->rx_srtt, static_cast<IINT32>(IKCP_RTO_MAX)) << age;
        EXPECT_GE(kcp->rx_rto, kcp->rx_minrto) << age;
        EXPECT_LE(kcp->rx_rto, static_cast<IINT32>(IKCP_RTO_MAX)) << age;
        ikcp_release(kcp);
    }
}

TEST(KcpPeerTime, OrdinaryRoundTripsAreTakenAsTheyAre) {
    const uint32_t conv = 7;
    ikcpcb* kcp = ikcp_create(conv, nullptr);
    ikcp_setoutput(kcp, &discard);
    ikcp_update(kcp, 1000);
    const std::vector<uint8_t> ack = ackSegment(conv, 1000 - 40, 0);
    ASSERT_EQ(ikcp_input(kcp, reinterpret_cast<const char*>(ack.data()), static_cast<long>(ack.size())), 0);
    EXPECT_EQ(kcp->rx_srtt, 40);
    EXPECT_EQ(kcp->rx_rttval, 20);
    ikcp_release(kcp);
}
