#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/common/messagePost.h"
#include "daemon/common/probeTimer.h"
#include "daemon/network/networkChangeWait.h"
#include "platform/netlink/networkChange.h"
#include "platform/protect/socketProtect.h"

namespace zvproxy {

// Follows the uplink the engine's protected sockets leave by: the main
// table's default route, its gateway and its interface's address. When
// another uplink takes the default route (a second network beside the first,
// the first one's removal), or the uplink's gateway or address changes, the
// socket protection is moved to the new interface first, the `localaddress`
// setting follows the new address, and then the path change goes to the
// message target as NETWORK_TO_WIFI: the control sessions connect again
// with their session token and the datagram flows move onto fresh sockets.
// On this system a move of the default route stands where another platform
// moves between Wi-Fi and cellular.
//
// A network change that leaves the default route as it was does nothing. So
// does an uplink that goes away and comes back the same: its sockets are
// still bound where they were, and the kernel carries them again.
//
// Runs on the engine's io_context thread.
class UplinkWatch : public MessagePost, public std::enable_shared_from_this<UplinkWatch> {
  public:
    using Reader = std::function<std::optional<Uplink>()>;
    // Points the socket protection at the new uplink's interface.
    using Protect = std::function<void(const Uplink&)>;
    // Told after the path change was posted, with the uplinks before and now.
    using Moved = std::function<void(const Uplink& from, const Uplink& to)>;

    // The uplink is read 300 ms after the last notice of a burst, when the
    // kernel's state has settled: an address is announced before its subnet's
    // route is in place, a link that goes down before its routes are flushed
    // (and the flushed routes are not announced), and a new lease comes as an
    // address removed, an address added and a route set again. Sockets moved
    // in between would leave with no route or a wrong source. A burst that
    // goes on for longer than longestBurst() (1 s; settable for tests) is
    // read at once.
    static constexpr uint64_t kSettleTicks = 307;
    static std::chrono::milliseconds& longestBurst();

    // changes null: the kernel's (rtnetlink, opened by start in the namespace
    // of the calling thread). timer null: an engine timer.
    UplinkWatch(const std::shared_ptr<boost::asio::io_context>& io, Reader reader, Protect protect,
                std::shared_ptr<NetworkChangeSource> changes = nullptr,
                std::shared_ptr<ProbeTimer> timer = nullptr);
    ~UplinkWatch();
    UplinkWatch(const UplinkWatch&) = delete;
    UplinkWatch& operator=(const UplinkWatch&) = delete;

    void setMovedCallback(Moved moved) { m_moved = std::move(moved); }
    // Takes the current uplink as the one the sockets use and starts
    // watching. False (with the reason logged) when no notifications can be
    // had: the engine then stays on the uplink it started on.
    bool start();
    void stop();
    // Reads the uplink now and acts on a move.
    void check();
    // After the settings took a `localaddress` from elsewhere (the divert
    // document names the uplink the engine started on): once the watch has
    // moved the sockets, the address of the uplink it moved them to.
    void keepLocalAddress();

    const std::optional<Uplink>& uplink() const { return m_uplink; }
    uint64_t moves() const { return m_moves; }

  private:
    void onChanges();

    std::shared_ptr<boost::asio::io_context> m_io;
    Reader m_reader;
    Protect m_protect;
    Moved m_moved;
    std::shared_ptr<NetworkChangeSource> m_changes;
    std::shared_ptr<ProbeTimer> m_settle;
    NetworkChangeWait m_changeWait;
    // The uplink the sockets were last moved to (or started on); kept while
    // there is no default route at all.
    std::optional<Uplink> m_uplink;
    bool m_gone = false;  // no default route at the last check
    // The first notice of the burst that waits for its settle read.
    std::optional<std::chrono::steady_clock::time_point> m_burst;
    bool m_stopped = false;
    uint64_t m_moves = 0;
};

}  // namespace zvproxy
