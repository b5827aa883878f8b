#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/optionInfo.h"
#include "daemon/session/streamOutput.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

// The relay-side output of one TCP flow: a TCP connection to the relay node's
// TCP data port that opens with the connect header, waits for the relay's
// 14-byte acknowledgement and then carries the flow's stream both ways,
// XOR-scrambled with the flow's 8-byte key when its options carry one.
//
// Made by the control session for an authenticated session:
//   auto tunnel = std::make_shared<TunnelTcp>(options, destination, tokenId, token);
//   tunnel->connect(io, {relayAddress, tcpDataPort});   // may throw system_error
// then paired with the flow's input in a Session (setSession on both sides).
class TunnelTcp : public StreamOutput {
  public:
    // token: the control session's 12-byte session token buffer, shared.
    TunnelTcp(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
              BufferPtr token);

    // Opens, protects, binds and starts connecting; socket errors are raised.
    void connect(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& relay);

    bool isAcknowledged() const { return m_acknowledged.load(); }
    uint32_t relaySessionNumber() const;
    // The connect header this tunnel sends (no option 9: it is sent once).
    std::vector<uint8_t> connectHeader() const;

  private:
    bool opened() const override { return m_acknowledged.load(); }
    // The relay's 14-byte acknowledgement, which TCP may split over reads.
    Opening takeOpening(BufferPtr& buffer) override;
    void sendOpening() override;

    tunnelwire::RelaySession m_relaySession{0xFF, 0xFF, 0xFF, 0xFF};
    std::atomic<bool> m_acknowledged{false};
    // The acknowledgement may arrive over several reads; its bytes gather here.
    std::array<uint8_t, tunnelwire::kAckSize> m_ack{};
    size_t m_ackHave = 0;
};

}  // namespace zvproxy
