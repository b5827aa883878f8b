/*
 * Answers the control session interface with plain local state instead of a connection. The
 * lifecycle and heartbeat calls do nothing or report success; flows enter through the three create
 * methods, and updateConfig fills the values that the two getters hand out.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/messagePost.h"
#include "daemon/common/session.h"
#include "daemon/session/control/controlBase.h"

namespace zvproxy {

// The session of the outTag "local": no network channel, no handshake; it
// gives each TCP or UDP flow a direct socket and refuses ICMP.
class LocalControlSession : public MessagePost, public ControlBase {
  public:
    explicit LocalControlSession(Session::IoPtr io) : m_io(std::move(io)) {}
    ~LocalControlSession() override = default;

    // Copies the local address and DNS servers from the settings.
    void updateConfig();
    void restartIoContext();

    void start(const std::string&, uint16_t) override {}
    void start(const std::string&, const std::vector<uint16_t>&) override {}
    void stop() override {}
    // There is no connection to suspend, so pause and resume return true at once and callers go on
    // as after a success.
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    void updateHeartBeat() override {}
    void tunConnected(BufferPtr) override {}
    void tunError(BufferPtr) override {}
    // Only the latest type is kept: a second change before anyone reads it overwrites the first.
    void networkChanged(uint8_t networkType) override { m_networkChanged = networkType; }
    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter destination,
                                                          EndPointAdapter source) override;
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter destination,
                                                          EndPointAdapter source) override;
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter destination,
                                                           EndPointAdapter source) override;

    // Both getters return references into this object. updateConfig changes what they refer to, so
    // a caller that needs a stable value must take a copy.
    const std::string& localAddress() const { return m_localAddress; }
    const std::vector<std::string>& localDnsServers() const { return m_localDnsServers; }

  private:
    std::string m_localAddress;
    std::vector<std::string> m_localDnsServers;
    std::atomic<uint8_t> m_networkChanged{0};
    Session::IoPtr m_io;
};

}  // namespace zvproxy
