#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/common/outputTransportBase.h"

namespace zvproxy {

class AsioTimer;
class DelayCamouflageRuler;

// The two ends of an ICMP flow as the stack sees them, host order: the
// request's source (remote) and destination (local).
struct IcmpFlowAddresses {
    uint32_t remote = 0;
    uint32_t local = 0;
};

// The output of an ICMP flow whose destination has a delay rule: each echo
// request becomes an echo reply in its own buffer and goes back to the flow's
// input after the rule's delay. Only the latest request of a flow is answered.
class IcmpDelay : public OutputTransportBase {
  public:
    IcmpDelay(boost::shared_ptr<boost::asio::io_context> io, std::optional<IcmpFlowAddresses> flow,
              std::shared_ptr<DelayCamouflageRuler> ruler, uint32_t destination);
    ~IcmpDelay() override;

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override;
    void switchBasicFlow(uint8_t flag) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override;
    bool isConnected() override;

    static constexpr size_t kIcmpHeaderLength = 8;
    // Turns an echo request into an echo reply: type 0 and the checksum
    // adjusted for the type change. Messages shorter than the header are
    // left alone (false).
    static bool makeEchoReply(uint8_t* message, size_t length);

  private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<AsioTimer> m_replyTimer;
    std::shared_ptr<DelayCamouflageRuler> m_ruler;
    uint32_t m_destination;
    std::optional<IcmpFlowAddresses> m_flow;
};

}  // namespace zvproxy
