/*
 * Turns bursts of network change notices into single reads of the uplink and acts when it differs
 * from the one last recorded. start() records the first uplink and begins waiting for notices,
 * onChanges() delays the read until the burst is over, and check() compares and carries out the
 * move. m_uplink is the baseline for every comparison and changes only in start() and on a move.
 * stop() is final, since start() refuses to run after it.
 */
#include "daemon/network/uplinkWatch.h"

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

std::chrono::milliseconds& UplinkWatch::longestBurst() {
    static std::chrono::milliseconds longest{1000};
    return longest;
}

UplinkWatch::UplinkWatch(const std::shared_ptr<boost::asio::io_context>& io, Reader reader, Protect protect,
                         std::shared_ptr<NetworkChangeSource> changes, std::shared_ptr<ProbeTimer> timer)
    : m_io(io),
      m_reader(std::move(reader)),
      m_protect(std::move(protect)),
      m_changes(std::move(changes)),
      m_settle(timer ? std::move(timer) : makeEngineProbeTimer(*io)) {}

// The change callback holds a raw this, so the wait must be stopped before the object goes.
UplinkWatch::~UplinkWatch() {
    stop();
}

bool UplinkWatch::start() {
    if (m_stopped || m_changeWait.waiting()) {
        return false;
    }
    // The baseline is read before the notices are followed. With no uplink yet, m_gone is set and
    // the first one that appears with an address counts as a move.
    m_uplink = m_reader ? m_reader() : std::nullopt;
    m_gone = !m_uplink;
    PLOG_INFO("uplink: %s", m_uplink ? m_uplink->describe().c_str() : "none");
    return m_changeWait.start(*m_io, m_changes, "uplink changes cannot be followed", [this] { onChanges(); });
}

void UplinkWatch::stop() {
    m_stopped = true;
    if (m_settle) {
        m_settle->stop();
    }
    m_changeWait.stop();
    m_changes.reset();
    m_target.reset();
}

void UplinkWatch::onChanges() {
    const auto now = std::chrono::steady_clock::now();
    if (!m_burst) {
        // With the default limit, notices at 0, 200 and 400 ms only push the read back, while one
        // at 1100 ms reads at once and the next notice starts a new burst.
        m_burst = now;
    } else if (now - *m_burst > longestBurst()) {
        m_burst.reset();
        check();
        return;
    }
    // The timer may outlive the watch, so it holds only a weak reference. This needs the watch to
    // be owned by a shared_ptr; otherwise the lock fails and the delayed check does not run.
    std::weak_ptr<UplinkWatch> weak = weak_from_this();
    m_settle->arm(kSettleTicks, [weak] {
        if (auto self = weak.lock()) {
            self->m_burst.reset();
            self->check();
        }
    });
}

void UplinkWatch::keepLocalAddress() {
    ClientConfigure& settings = *ClientConfigure::instance();
    // Before the first move the configured address stands, and an empty setting stays empty.
    if (m_moves > 0 && m_uplink && !m_uplink->address.empty() && !settings.localAddress.empty() &&
        settings.localAddress != m_uplink->address) {
        PLOG_INFO("local address %s is the uplink before the move; %s now", settings.localAddress.c_str(),
                  m_uplink->address.c_str());
        settings.localAddress = m_uplink->address;
    }
}

void UplinkWatch::check() {
    if (m_stopped || !m_reader) {
        return;
    }
    const std::optional<Uplink> now = m_reader();
    if (!now) {
        if (!m_gone) {
            m_gone = true;
            PLOG_INFO("uplink: no default route (was %s)", m_uplink ? m_uplink->describe().c_str() : "none");
        }
        return;
    }
    // An uplink whose address is not there yet (a link that came up before
    // its address did) is not a path to move to; its address's notice
    // brings the next check.
    if (now->address.empty()) {
        return;
    }
    // The flag is cleared only once the uplink has an address, so a return seen first without one
    // is still logged as a return later.
    const bool back = m_gone;
    m_gone = false;
    if (m_uplink && *now == *m_uplink) {
        if (back) {
            PLOG_INFO("uplink back: %s", now->describe().c_str());
        }
        return;
    }
    // The old uplink is copied before m_uplink is overwritten, because the log and the moved
    // callback need both.
    const Uplink from = m_uplink.value_or(Uplink{});
    m_uplink = now;
    ++m_moves;
    PLOG_INFO("uplink moved from %s to %s", from.interface.empty() ? "none" : from.describe().c_str(),
              now->describe().c_str());
    if (m_protect) {
        m_protect(*now);
    }
    // Sockets bound to the old address would leave with a source the new
    // path does not route back.
    ClientConfigure& settings = *ClientConfigure::instance();
    if (!settings.localAddress.empty()) {
        settings.localAddress = now->address;
    }
    BufferPtr empty;
    postTunMessage(NETWORK_TO_WIFI, empty);
    if (m_moved) {
        m_moved(from, *now);
    }
}

}  // namespace zvproxy
