#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/common/probeTimer.h"
#include "daemon/network/networkChangeWait.h"
#include "daemon/ping/probeSockets.h"
#include "platform/netlink/networkChange.h"

namespace zvproxy {

// Watches whether one UDP end point answers: a probe every 2 s, and one at
// once whenever the kernel reports that links, IPv4 addresses or IPv4 routes
// changed (the path to the end point may be another one, or none). Tells its
// owner only of changes: false when the end point stops answering, true when
// it answers again.
//
// Probes time out (ProbeSettings), so one that gets no answer counts as a
// failure and is closed. A result is taken only when its probe is newer than
// the one whose result was taken last: a probe sent before a change may time
// out after a newer probe was answered, and must not undo that answer.
class NetworkReachableDetection : public std::enable_shared_from_this<NetworkReachableDetection> {
  public:
    using Callback = std::function<void(bool)>;
    static constexpr uint64_t kProbeTicks = 2048;

    // Probes on an engine timer; change notifications from the kernel (the
    // netlink socket is opened by start, in the namespace of its thread).
    NetworkReachableDetection(const std::shared_ptr<boost::asio::io_context>& io, Callback callback);
    // Tests: their own timer, and their own change source (null: none).
    NetworkReachableDetection(const std::shared_ptr<boost::asio::io_context>& io, Callback callback,
                              std::shared_ptr<ProbeTimer> timer,
                              std::shared_ptr<NetworkChangeSource> changes);
    ~NetworkReachableDetection();
    NetworkReachableDetection(const NetworkReachableDetection&) = delete;
    NetworkReachableDetection& operator=(const NetworkReachableDetection&) = delete;

    // The first probe leaves one interval after the start; extra has no use
    // in the probes. Does nothing once stopped.
    void start(const std::string& address, uint16_t port, const std::string& extra);
    void stop();
    // The probe proxy's callback.
    bool onPingResult(int index, ping::PINGCALLBACKTYPE kind, ping::PINGTYPE type, int handle);

    uint32_t nextIndex() const { return m_pingIndex; }
    bool unreachable() const { return m_unreachable.load() != 0; }
    // Probes started because the network changed.
    uint64_t changeProbes() const { return m_changeProbes; }
    bool watchingChanges() const { return m_changeWait.waiting(); }

  private:
    void arm();
    void probeStep();
    void watchChanges();
    void onChanges();

    std::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<ProbeTimer> m_timer;
    std::shared_ptr<ping::PingProxy> m_pingProxy;
    Callback m_callback;
    uint32_t m_pingIndex = 0;
    std::atomic<uint8_t> m_unreachable{0};

    std::string m_address;
    uint16_t m_port = 0;
    std::string m_extra;
    bool m_started = false;
    bool m_stopped = false;
    bool m_haveResult = false;
    uint32_t m_newestResult = 0;
    bool m_kernelChanges = false;
    std::shared_ptr<NetworkChangeSource> m_changes;
    NetworkChangeWait m_changeWait;
    uint64_t m_changeProbes = 0;
};

}  // namespace zvproxy
