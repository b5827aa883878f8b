/*
 * Checks the value rules of EndPointAdapter: how address, port and protocol read back as text and
 * socket endpoints, what a copy shares with its original, and which results depend on global
 * settings. The tests build an adapter from address, port, transport protocol, type, basic-flow
 * flag and HTTP-service flag, then change one side and look at the other. ClientConfigure is one
 * object for the whole process, so the fixture puts back the two settings the tests touch. The
 * last test covers slotEndPoint, which refills a shared object only while the slot alone holds it.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/endPointAdapter.h"

namespace zvproxy {
namespace {

using boost::asio::ip::make_address_v4;

class EndPointAdapterTest : public ::testing::Test {
  protected:
    // Runs after a failed assertion too, so a mode of 10 or a game id of 78 cannot leak into the
    // next test.
    void TearDown() override {
        ClientConfigure::instance()->mode = 0;
        ClientConfigure::instance()->gameId = 0;
    }
};

TEST_F(EndPointAdapterTest, TextForms) {
    EndPointAdapter tcp(make_address_v4("10.1.2.3"), 8080, 6, "tunnel", 0, 0);
    EXPECT_EQ(tcp.toString(), "10.1.2.3:8080");
    EXPECT_EQ(tcp.getAddressString(), "10.1.2.3");
    // 0 stands for IPv4 here and 6 for IPv6 below; the 6 on the next line is TCP, from a different
    // number space.
    EXPECT_EQ(tcp.getNetworkProtocol(), 0);
    EXPECT_EQ(tcp.getTransportProtocol(), 6);
    EXPECT_EQ(tcp.getProcessId(), 0u);
    EXPECT_EQ(tcp.toHttpService(), 0);

    EndPointAdapter icmp(make_address_v4("10.1.2.3"), 0, 1, "tunnel", 0, 0);
    EXPECT_EQ(icmp.toString(), "10.1.2.3:0");

    EndPointAdapter v6(boost::asio::ip::make_address_v6("::1"), 53, 17, "local", 0, 0);
    EXPECT_EQ(v6.getNetworkProtocol(), 6);
    // An IPv6 end gives an empty string and a host-order number of 0, so its address has to be
    // read through the socket endpoint.
    EXPECT_EQ(v6.toString(), "");
    EXPECT_EQ(v6.getIpv4HostOrder(), 0u);
    EXPECT_EQ(v6.getUdpEndpoint().address().to_string(), "::1");

    // Every byte and the scope of a link-local address come back.
    const auto linkLocal = boost::asio::ip::make_address_v6("fe80::1234:5678:9abc:def0%3");
    EndPointAdapter scoped(linkLocal, 9000, 6, "tunnel", 0, 0);
    EXPECT_EQ(scoped.getTcpEndpoint().address().to_v6(), linkLocal);
    EXPECT_EQ(scoped.getTcpEndpoint().address().to_v6().scope_id(), 3u);
    EXPECT_EQ(scoped.getUdpEndpoint().port(), 9000);
}

TEST_F(EndPointAdapterTest, DnsNameBelongsToEachCopy) {
    EndPointAdapter original(make_address_v4("10.0.0.1"), 443, 6, "tunnel", 0, 0);
    EXPECT_EQ(original.getDnsName(), "");
    original.setDnsName("play.example.net");
    EndPointAdapter copy = original;
    EXPECT_EQ(copy.getDnsName(), "play.example.net");
    copy.setDnsName("a-much-longer-name-than-fits-inline.example.net");
    EXPECT_EQ(original.getDnsName(), "play.example.net");
    EXPECT_EQ(copy.getDnsName(), "a-much-longer-name-than-fits-inline.example.net");
    original.setDnsName("");
    EXPECT_EQ(original.getDnsName(), "");
    EXPECT_EQ(copy.getDnsName(), "a-much-longer-name-than-fits-inline.example.net");
}

TEST_F(EndPointAdapterTest, SetAddressLeavesCopiesAlone) {
    EndPointAdapter original(make_address_v4("1.2.3.4"), 443, 17, "cn2", 1, 0);
    EndPointAdapter copy = original;
    original.setAddress("127.0.0.1");
    EXPECT_EQ(original.getIpv4HostOrder(), 0x7F000001u);
    EXPECT_EQ(original.getPort(), 443);
    EXPECT_EQ(original.getType(), "cn2");
    EXPECT_EQ(original.getTransportProtocol(), 17);
    EXPECT_EQ(original.isBasicFlow(), 1);
    EXPECT_EQ(copy.getAddressString(), "1.2.3.4");

    // 300 does not fit an octet, so parsing throws, and the address set before must survive the
    // failed call.
    EXPECT_THROW(original.setAddress("300.1.1.1"), boost::system::system_error);
    EXPECT_EQ(original.getAddressString(), "127.0.0.1");
}

TEST_F(EndPointAdapterTest, SocketEndpointsAreBuiltAnew) {
    EndPointAdapter end(make_address_v4("10.0.0.1"), 53, 17, "tunnel", 0, 0);
    EXPECT_EQ(end.getUdpEndpoint(), end.getUdpEndpoint());
    // Endpoints were already asked for with port 53, so one kept from then would show the old port
    // below.
    end.setPort(5353);
    EXPECT_EQ(end.getUdpEndpoint().port(), 5353);
    EXPECT_EQ(end.getTcpEndpoint().port(), 5353);
    EXPECT_EQ(end.getTcpEndpoint().address().to_string(), "10.0.0.1");
}

TEST_F(EndPointAdapterTest, TunnelType) {
    const struct {
        const char* type;
        bool tunnel;
    } cases[] = {{"local", false}, {"cn2", false}, {"cn2_download", false},
                 {"tunnel", true}, {"", true},     {"area1", true}};
    for (const auto& c : cases) {
        EndPointAdapter end(make_address_v4("1.1.1.1"), 1, 6, c.type, 0, 0);
        EXPECT_EQ(end.isTunnelType(), c.tunnel) << c.type;
        // The same object now answers false, so the mode is read at the call, not at construction,
        // and 10 overrides the type.
        ClientConfigure::instance()->mode = 10;
        EXPECT_FALSE(end.isTunnelType()) << c.type;
        ClientConfigure::instance()->mode = 0;
    }
}

TEST_F(EndPointAdapterTest, GameIdIsTakenAtConstruction) {
    ClientConfigure::instance()->gameId = 77;
    EndPointAdapter end(make_address_v4("1.1.1.1"), 1, 6, "tunnel", 0, 0);
    ClientConfigure::instance()->gameId = 78;
    EXPECT_EQ(end.getGameId(), 77u);
    // The copy carries 77 over; reading the setting again would give 78.
    EndPointAdapter copy = end;
    EXPECT_EQ(copy.getGameId(), 77u);
}

// The slot's copy is made again only when no one else holds it: a holder keeps what it was given.
TEST_F(EndPointAdapterTest, SlotCopiesAreNeverChangedUnderAHolder) {
    const auto a = boost::asio::ip::make_address_v4("198.51.100.1");
    const auto b = boost::asio::ip::make_address_v4("198.51.100.2");
    std::shared_ptr<EndPointAdapter> slot;
    auto held = slotEndPoint(slot, EndPointAdapter(a, 1000, 17, "tunnel", 0, 0));
    // The first object still has a holder, so the slot must take a new one instead of overwriting
    // it.
    auto other = slotEndPoint(slot, EndPointAdapter(b, 2000, 17, "cn2", 1, 0));
    EXPECT_NE(held.get(), other.get());
    EXPECT_EQ(held->getAddressString(), "198.51.100.1");
    EXPECT_EQ(held->getPort(), 1000);
    EXPECT_EQ(held->getType(), "tunnel");
    EndPointAdapter* const storage = other.get();
    // This leaves the slot as the only owner, so the next call may refill the same storage. The
    // raw pointer serves only to compare addresses.
    other.reset();
    auto again = slotEndPoint(slot, EndPointAdapter(a, 3000, 6, "local", 0, 1));
    EXPECT_EQ(again.get(), storage);
    EXPECT_EQ(again->getAddressString(), "198.51.100.1");
    EXPECT_EQ(again->getPort(), 3000);
    EXPECT_EQ(again->getTransportProtocol(), 6);
    EXPECT_EQ(again->getType(), "local");
    EXPECT_EQ(again->isBasicFlow(), 0);
    EXPECT_EQ(again->toHttpService(), 1);
}

}  // namespace
}  // namespace zvproxy
