#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zvproxy {

// One change of the system's network state as the kernel announces it: a
// link that came or went or changed its flags, an address added or removed,
// a route added or removed. Overrun means notifications were lost (the
// receive queue overflowed, or a message could not be read whole): the
// state may have changed in any way.
struct NetworkChange {
    enum class Kind { Link, Address, Route, Overrun };

    Kind kind = Kind::Overrun;
    bool removed = false;  // a DEL message
    int ifIndex = 0;       // the link, the address's link, the route's output link (0: none)
    std::string ifName;    // links only, when the message names it
    bool up = false;       // links: administratively up and carrier present
    int family = 0;        // addresses and routes: AF_INET or AF_INET6
    std::string address;   // addresses: the local address; routes: the destination
    uint8_t prefixLength = 0;
    bool defaultRoute = false;  // routes: destination prefix length 0
    uint32_t table = 0;         // routes: the routing table (254 is the main table)
    std::string gateway;        // routes: the next hop, when there is one
};

// The changes carried by a buffer of rtnetlink messages. Every length is
// checked: a message or attribute that runs past the end stops the walk and
// adds an Overrun, so a caller never acts on half a message as if it were
// whole. Messages of other types are skipped.
std::vector<NetworkChange> parseRouteMessages(std::span<const uint8_t> bytes);

// Where network change notifications come from: the kernel (rtnetlink) in the
// engine, a hand-fed queue in tests. The descriptor turns readable when
// changes wait, so an event loop can wait for it like for any socket.
class NetworkChangeSource {
  public:
    virtual ~NetworkChangeSource() = default;
    // -1 when the source is not open.
    virtual int descriptor() const = 0;
    // Every change waiting now; never blocks.
    virtual std::vector<NetworkChange> readChanges() = 0;
};

// Link, IPv4/IPv6 address and IPv4/IPv6 route notifications of the calling
// thread's network namespace. Only messages the kernel sent are taken.
class NetlinkChangeSource : public NetworkChangeSource {
  public:
    NetlinkChangeSource() = default;
    ~NetlinkChangeSource() override;
    NetlinkChangeSource(const NetlinkChangeSource&) = delete;
    NetlinkChangeSource& operator=(const NetlinkChangeSource&) = delete;

    // False (with the reason) when the socket cannot be made.
    bool open(std::string* error = nullptr);
    void close();
    int descriptor() const override { return m_fd; }
    std::vector<NetworkChange> readChanges() override;
    // Messages dropped because they did not come from the kernel.
    uint64_t foreign() const { return m_foreign; }

  private:
    int m_fd = -1;
    uint64_t m_foreign = 0;
    std::vector<uint8_t> m_buffer;
};

// Changes pushed by hand (from any thread), readable through an eventfd.
class FakeNetworkChangeSource : public NetworkChangeSource {
  public:
    FakeNetworkChangeSource();
    ~FakeNetworkChangeSource() override;
    FakeNetworkChangeSource(const FakeNetworkChangeSource&) = delete;
    FakeNetworkChangeSource& operator=(const FakeNetworkChangeSource&) = delete;

    void push(NetworkChange change);
    int descriptor() const override { return m_fd; }
    std::vector<NetworkChange> readChanges() override;
    // How many times the changes were read.
    uint64_t reads() const;

  private:
    int m_fd = -1;
    mutable std::mutex m_mutex;
    std::deque<NetworkChange> m_queue;
    uint64_t m_reads = 0;
};

}  // namespace zvproxy
