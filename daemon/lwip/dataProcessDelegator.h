#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/messagePost.h"

namespace zvproxy {

struct FlowTuple;

// The route hooks that routing consults before its own rules (the same
// signatures as the packet filter's).
using DataRouteCallBack = std::function<std::string(const FlowTuple&, bool)>;
using DataDomainCallBack = std::function<std::string(const std::string&, bool, bool&)>;
// The sending end of the engine client's command pipe, a datagram socket pair
// that only this process holds.
using CommandPipeSocket = boost::asio::local::datagram_protocol::socket;

// The data plane behind the packet input: the user-space stack in TUN mode,
// the loopback divert inputs in divert mode. Engine thread only; setTarget
// (from MessagePost) comes before init.
class DataProcessDelegator : public MessagePost, public PacketEntry {
  public:
    virtual ~DataProcessDelegator() = default;

    // One IP packet read from the packet input: as PACKET_FROM_INPUT through the Intermediary, or
    // straight from the input once the packet path is bound.
    void inputPacket(BufferPtr& packet) override = 0;
    // The device writer the packets leaving this data plane go to once the packet path is bound; empty to
    // send them as PACKET_TO_INPUT again. A data plane without packets of its own for the input ignores it.
    virtual void bindPacketWriter(const std::shared_ptr<PacketWriter>&) {}
    // Brings the data plane up once the packet input is up. May throw
    // std::runtime_error when the data plane cannot start.
    virtual void init() = 0;
    // Tears the data plane down; a second call does nothing.
    virtual void stop() = 0;
    virtual bool setDivertConfig(const std::string& text) = 0;
    virtual bool addGameDivert(const std::string& text) = 0;
    virtual bool deleteGameDivert(const std::string& text) = 0;
    // Runtime rule changes ("operations" document); flows that became
    // blocked are stopped.
    virtual bool applyDivertOptions(const std::string& text) = 0;
    // Closes the sessions the text names: an "operations" document with
    // "closeSessions" operations, or a bare outTag.
    virtual void closeRemotePorts(const std::string& text) = 0;
    // Bytes received so far by "cn2_download" sessions.
    virtual uint64_t cn2DownloadTotal() = 0;
    virtual void switchBasicFlow(bool cellular) = 0;
    // outTag of a raw IPv4 packet of the given length.
    virtual std::string routeForPacket(const uint8_t* packet, uint32_t length) = 0;
    virtual std::string routeForDns(const uint8_t* message, uint32_t length) = 0;
    virtual std::string routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                                     const std::shared_ptr<EndPointAdapter>& destination, uint32_t& gameId,
                                     bool flag) = 0;
    virtual std::shared_ptr<boost::asio::ip::tcp::endpoint> getLocalPortMapping(uint32_t localPort) = 0;
    virtual void updateLocalPortMapping(uint16_t localPort, bool remove,
                                        std::shared_ptr<boost::asio::ip::tcp::endpoint> endPoint) = 0;
    // Addresses in network order.
    virtual void addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses) = 0;
    virtual void setAuxiliaryCallBack(std::function<void()> callback) = 0;
    // The route hooks, and the command pipe's sending end for a data plane that
    // has commands for the engine thread.
    virtual bool setRouteCallBack(DataRouteCallBack routeCallBack, DataDomainCallBack domainCallBack,
                                  std::shared_ptr<CommandPipeSocket> pipe) = 0;
};

}  // namespace zvproxy
