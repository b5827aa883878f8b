// The rtnetlink layer: messages read by hand-made bytes (every truncation
// included), and the kernel's own notices in a namespace the test makes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/netlink/networkChange.h"
#include "testbed/netns/testNet.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace zvproxy {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the bytes and then zero-fills the buffer up to a multiple of four, the alignment netlink
// asks for. The padding is worked out from the whole buffer, not from this piece, so a piece has
// to begin on a four-byte boundary: 5 bytes into an empty buffer give a size of (5 + 3) & ~3 = 8.
void put(Bytes& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    out.resize((out.size() + 3) & ~size_t{3}, 0);
}

// Writes one routing attribute behind what `out` already holds. rta_len counts the 4-byte header
// and the payload but not the padding, while the buffer grows by the padded size. The name "wlan0"
// with its terminator is 6 bytes, so rta_len is 10 and the buffer grows by 12.
void attribute(Bytes& out, uint16_t type, const void* data, size_t size) {
    rtattr a{};
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    a.rta_type = type;
    const size_t start = out.size();
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + sizeof(a));
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    // The padding counts from the start of this attribute, so the next one begins where a reader
    // stepping by RTA_ALIGN(rta_len) looks for it.
    out.resize(start + RTA_ALIGN(a.rta_len), 0);
}

// One message: the header, the fixed part, then the attributes.
template <typename Fixed>
Bytes message(uint16_t type, const Fixed& fixed, const std::function<void(Bytes&)>& attributes = {}) {
    // The body is built first because the header in front of it has to state the total length. The
    // callback may be empty, which leaves a message with nothing but its fixed part.
    Bytes body;
    put(body, &fixed, sizeof(fixed));
    if (attributes) {
        attributes(body);
    }
    nlmsghdr h{};
    // For a link named "wlan0" this is 16 bytes of header, 16 of ifinfomsg and 12 of name
    // attribute, 44 in all. The body is already padded, so the stated length is also the distance
    // to the next message.
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    Bytes out;
    put(out, &h, sizeof(h));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The name is sent with its terminating zero, hence the + 1. The flags sit in the fixed part and
// do not alter the size, which the truncation test relies on when it measures a message built with
// other flags.
Bytes linkMessage(uint16_t type, int index, unsigned flags, const char* name) {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    return message(type, info, [&](Bytes& b) { attribute(b, IFLA_IFNAME, name, std::strlen(name) + 1); });
}

// Both address attributes carry the same value, as on an ordinary broadcast interface; on a
// point-to-point link IFA_ADDRESS would hold the peer instead.
Bytes addressMessage(uint16_t type, int index, const char* local, uint8_t prefix) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_prefixlen = prefix;
    info.ifa_index = static_cast<uint32_t>(index);
    in_addr a{};
    ::inet_pton(AF_INET, local, &a);
    return message(type, info, [&](Bytes& b) {
        attribute(b, IFA_ADDRESS, &a, 4);
        attribute(b, IFA_LOCAL, &a, 4);
    });
}

// A destination length of zero with no RTA_DST attribute is how rtnetlink expresses a default
// route. The table goes out twice, as the 8-bit header field and as the 32-bit RTA_TABLE
// attribute, and both agree here.
Bytes routeMessage(uint16_t type, const char* gateway, uint32_t oif, uint8_t table, unsigned flags = 0) {
    rtmsg info{};
    info.rtm_family = AF_INET;
    info.rtm_dst_len = 0;
    info.rtm_table = table;
    info.rtm_flags = flags;
    in_addr g{};
    ::inet_pton(AF_INET, gateway, &g);
    return message(type, info, [&](Bytes& b) {
        const uint32_t t = table;
        attribute(b, RTA_TABLE, &t, 4);
        attribute(b, RTA_GATEWAY, &g, 4);
        attribute(b, RTA_OIF, &oif, 4);
    });
}

// Joins messages the way one read from the socket may deliver them. No padding is added between
// the parts: the builders above already end on a four-byte boundary, so each following header is
// aligned.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Eight messages go in and seven changes come out, since the cloned route is skipped. The indexes
// below therefore match the list only up to 5, and changes[6] is the RTM_DELROUTE at the end.
TEST(NetworkChangeParse, LinksAddressesAndRoutes) {
    const Bytes bytes = concat({
        linkMessage(RTM_NEWLINK, 3, IFF_UP | IFF_RUNNING, "wlan0"),
        linkMessage(RTM_NEWLINK, 4, IFF_UP, "wwan0"),  // up without carrier
        linkMessage(RTM_DELLINK, 5, 0, "gone0"),
        addressMessage(RTM_NEWADDR, 3, "10.1.2.3", 24),
        addressMessage(RTM_DELADDR, 3, "10.1.2.3", 24),
        routeMessage(RTM_NEWROUTE, "10.1.2.1", 3, RT_TABLE_MAIN),
        routeMessage(RTM_NEWROUTE, "10.1.2.9", 3, RT_TABLE_MAIN, RTM_F_CLONED),  // a cache entry
        routeMessage(RTM_DELROUTE, "10.1.2.1", 3, RT_TABLE_MAIN),
    });
    const std::vector<NetworkChange> changes = parseRouteMessages(bytes);
    ASSERT_EQ(changes.size(), 7u);
    EXPECT_EQ(changes[0].kind, NetworkChange::Kind::Link);
    EXPECT_EQ(changes[0].ifName, "wlan0");
    EXPECT_EQ(changes[0].ifIndex, 3);
    EXPECT_TRUE(changes[0].up);
    // IFF_UP alone is not enough: without IFF_RUNNING the link has no carrier and is read as not
    // up.
    EXPECT_FALSE(changes[1].up);
    EXPECT_TRUE(changes[2].removed);
    EXPECT_FALSE(changes[2].up);
    EXPECT_EQ(changes[3].kind, NetworkChange::Kind::Address);
    EXPECT_EQ(changes[3].address, "10.1.2.3");
    EXPECT_EQ(changes[3].prefixLength, 24);
    EXPECT_FALSE(changes[3].removed);
    EXPECT_TRUE(changes[4].removed);
    EXPECT_EQ(changes[5].kind, NetworkChange::Kind::Route);
    EXPECT_TRUE(changes[5].defaultRoute);
    EXPECT_EQ(changes[5].table, 254u);
    EXPECT_EQ(changes[5].gateway, "10.1.2.1");
    EXPECT_EQ(changes[5].ifIndex, 3);
    EXPECT_TRUE(changes[6].removed);
}

// The two messages take 44 and 52 bytes, and every length from 0 to 95 is tried. With a cut at 50
// the first message is whole and 6 bytes are left, too few for a header, so one change comes out.
// With a cut at 60 a full header is left that promises more than there is, so an Overrun follows
// the link.
TEST(NetworkChangeParse, EveryTruncationEndsInAnOverrunNeverAGuess) {
    const Bytes whole = concat({linkMessage(RTM_NEWLINK, 3, IFF_UP | IFF_RUNNING, "wlan0"),
                                routeMessage(RTM_NEWROUTE, "10.1.2.1", 3, RT_TABLE_MAIN)});
    // Only the size is used, so the flags may differ from those of the message in `whole`.
    const size_t first = linkMessage(RTM_NEWLINK, 3, 0, "wlan0").size();
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<NetworkChange> changes = parseRouteMessages(std::span(whole.data(), cut));
        // What is whole is read; a cut message shows as an overrun (a cut
        // inside the 16-byte header of the next one is nothing to read).
        const size_t whole_messages = cut >= first ? 1 : 0;
        // The size is asserted before changes[0] is read, because a parser that lost the whole
        // message would otherwise be indexed out of range.
        ASSERT_GE(changes.size(), whole_messages);
        if (whole_messages == 1) {
            EXPECT_EQ(changes[0].ifName, "wlan0");
        }
        for (size_t i = whole_messages; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].kind, NetworkChange::Kind::Overrun);
        }
        // The bytes behind the last whole message decide the outcome: from 16 on there is a header
        // to read and an Overrun must show, below that nothing may be added.
        const size_t rest = cut - (whole_messages ? first : 0);
        EXPECT_EQ(changes.size() > whole_messages, rest >= sizeof(nlmsghdr)) << "rest " << rest;
    }
}

// Damage to the lengths gives an Overrun with no name, while a name that cannot be an interface
// name only loses the name: the notice still counts as a Link. In each case exactly one change
// comes out, so nothing is read on from a broken position.
TEST(NetworkChangeParse, MalformedFieldsAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        NetworkChange::Kind kind;
        std::string ifName;
    };
    // The attribute starts at offset 32, behind the two 16-byte headers, and its first byte is the
    // low byte of rta_len on a little-endian machine. The patch below turns 10 into 240, where
    // only 12 bytes remain.
    Bytes badAttribute = linkMessage(RTM_NEWLINK, 3, 0, "wlan0");
    // The name attribute claims more than the message holds.
    badAttribute[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 0xF0;
    Bytes shortLength = linkMessage(RTM_NEWLINK, 3, 0, "wlan0");
    shortLength[0] = 8;  // nlmsg_len below the header size
    Bytes slashName = linkMessage(RTM_NEWLINK, 3, 0, "a/b");
    // Four bytes of body stand where a 16-byte ifinfomsg is needed, although the message's own
    // length is correct.
    Bytes noFixedPart = message(RTM_NEWLINK, uint32_t{0});
    const std::vector<Case> cases = {
        {"attribute past the end", badAttribute, NetworkChange::Kind::Overrun, ""},
        {"length below header", shortLength, NetworkChange::Kind::Overrun, ""},
        {"name with a slash", slashName, NetworkChange::Kind::Link, ""},
        {"no room for the link header", noFixedPart, NetworkChange::Kind::Overrun, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<NetworkChange> changes = parseRouteMessages(c.bytes);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].kind, c.kind);
        EXPECT_EQ(changes[0].ifName, c.ifName);
    }
    // NLMSG_DONE ends the reading: the well-formed link message placed behind it must not appear
    // in the result.
    nlmsghdr done{};
    done.nlmsg_len = NLMSG_HDRLEN;
    done.nlmsg_type = NLMSG_DONE;
    Bytes afterDone;
    put(afterDone, &done, sizeof(done));
    const Bytes withDone = concat({afterDone, linkMessage(RTM_NEWLINK, 3, 0, "wlan0")});
    EXPECT_TRUE(parseRouteMessages(withDone).empty());
}

// The descriptor has to act like a socket in a poll loop: quiet while empty, readable after a
// push, quiet again once read. Two pushes before a read are handed out together, so one wake-up
// may stand for several changes.
TEST(NetworkChangeParse, FakeSourceWakesItsDescriptor) {
    FakeNetworkChangeSource source;
    ASSERT_GE(source.descriptor(), 0);
    pollfd ready{source.descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    NetworkChange change;
    change.kind = NetworkChange::Kind::Link;
    change.ifName = "wlan0";
    source.push(change);
    source.push(change);
    EXPECT_EQ(::poll(&ready, 1, 1000), 1);
    EXPECT_EQ(source.readChanges().size(), 2u);
    // If the read left the descriptor readable, a loop waiting on it would be woken again and
    // again with nothing to fetch.
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    EXPECT_TRUE(source.readChanges().empty());
}

// The kernel's notices in a namespace of the test's own.
TEST(NetlinkChangeSourceNs, SeesLinksAddressesAndDefaultRoutes) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    zvtest::TestNet net("zvpnl" + std::to_string(::getpid() % 100000));
    ASSERT_TRUE(net.ok()) << net.error();
    zvtest::EngineThread client(net.client());
    ASSERT_TRUE(client.ok());
    // A netlink socket belongs to the network namespace of the thread that creates it, so the
    // source is opened on the client's thread. Once open it can be polled and read from the test's
    // own thread, as `collect` does.
    auto source = client.run([] {
        auto s = std::make_shared<NetlinkChangeSource>();
        std::string error;
        EXPECT_TRUE(s->open(&error)) << error;
        return s;
    });
    // Every notice read so far; the kernel may send a burst in any order.
    std::vector<NetworkChange> seen;
    // Looks through the notices already held before it waits for more, so a notice that came in
    // with an earlier burst is still found. It polls in slices of 100 ms and gives up after 20
    // seconds. Since `seen` keeps growing, a caller clears it when an old notice could satisfy the
    // new condition.
    auto collect = [&](const std::function<bool(const NetworkChange&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            for (const NetworkChange& c : seen) {
                if (wanted(c)) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd ready{source->descriptor(), POLLIN, 0};
            if (::poll(&ready, 1, 100) == 1) {
                for (const NetworkChange& c : source->readChanges()) {
                    seen.push_back(c);
                }
            }
        }
    };
    const std::string uplink = net.client_uplink();
    ASSERT_EQ(zvtest::TestNet::exec(net.client(), {"ip", "link", "set", uplink, "down"}), 0);
    EXPECT_TRUE(collect([&](const NetworkChange& c) {
        return c.kind == NetworkChange::Kind::Link && c.ifName == uplink && !c.up;
    }));
    // Down takes the default route along, without a notice of its own: the
    // link's notice is what tells of it.
    seen.clear();
    ASSERT_EQ(zvtest::TestNet::exec(net.client(), {"ip", "link", "set", uplink, "up"}), 0);
    EXPECT_TRUE(collect([&](const NetworkChange& c) {
        return c.kind == NetworkChange::Kind::Link && c.ifName == uplink && c.up;
    }));
    // Setting the link up must come before the route is added: the kernel refuses a gateway that
    // no running link can reach.
    seen.clear();
    // "add" fails if the same default route is still there, so this step also depends on the
    // earlier link down having removed it.
    ASSERT_EQ(zvtest::TestNet::exec(net.client(), {"ip", "route", "add", "default", "via", "10.200.1.1"}), 0);
    EXPECT_TRUE(collect([&](const NetworkChange& c) {
        return c.kind == NetworkChange::Kind::Route && !c.removed && c.defaultRoute &&
               c.gateway == "10.200.1.1";
    }));
    ASSERT_EQ(zvtest::TestNet::exec(net.client(), {"ip", "route", "del", "default"}), 0);
    // The notice of the added route is still in `seen`; the check of `removed` keeps it from
    // matching, so no clear is needed here.
    EXPECT_TRUE(collect([&](const NetworkChange& c) {
        return c.kind == NetworkChange::Kind::Route && c.removed && c.defaultRoute &&
               c.table == RT_TABLE_MAIN;
    }));
    ASSERT_EQ(zvtest::TestNet::exec(net.client(), {"ip", "addr", "add", "10.200.1.9/24", "dev", uplink}), 0);
    EXPECT_TRUE(collect([&](const NetworkChange& c) {
        return c.kind == NetworkChange::Kind::Address && c.address == "10.200.1.9" && c.prefixLength == 24;
    }));
    // Taken before the forged message is sent, so that the count of 1 further down can only come
    // from it.
    EXPECT_EQ(source->foreign(), 0u);

    // A process that sends our socket a message of its own is not the kernel:
    // what it claims is dropped, not taken as a change.
    sockaddr_nl self{};
    socklen_t selfLength = sizeof(self);
    // The kernel chose the socket's port id when it was opened, and that need not be the process
    // id. It has to be asked for, or the forged message might miss the socket.
    ASSERT_EQ(::getsockname(source->descriptor(), reinterpret_cast<sockaddr*>(&self), &selfLength), 0);
    // The sender is created on the client's thread as well, since a netlink port id is only
    // reachable within its own namespace.
    const int forger =
        client.run([] { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); });
    ASSERT_GE(forger, 0);
    const Bytes forged = linkMessage(RTM_NEWLINK, 99, 0, "forged0");
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = self.nl_pid;
    ASSERT_EQ(::sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(forged.size()));
    pollfd ready{source->descriptor(), POLLIN, 0};
    // The forged datagram does make the descriptor readable; it is dropped only when the source
    // reads it. Without this wait the checks below could pass before it had been looked at.
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    for (const NetworkChange& c : source->readChanges()) {
        EXPECT_NE(c.ifName, "forged0");
    }
    EXPECT_EQ(source->foreign(), 1u);
    ::close(forger);
    client.run([&] {
        source.reset();
        return 0;
    });
}

}  // namespace
}  // namespace zvproxy
