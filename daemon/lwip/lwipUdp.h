#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/uploadQueue.h"
#include "daemon/lwip/core/udp.h"

namespace zvproxy {

// The local side of one game UDP flow: a per-flow control block of the stack
// (bound to the game's destination and connected to the game's source, or
// NAT-open: one block for every destination of that source). Datagrams are
// taken whole or kept whole, never split. Engine thread only. Its Session owns
// it (and nothing else does): what keeps it alive is its Session.
class LwipUdp : public InputTransportBase {
  public:
    // Classifies (and may rewrite in place) a DNS datagram; returns an outTag.
    using DnsRouter = std::function<std::string(uint8_t*, uint32_t)>;
    // One router for all of a data plane's flows.
    using SharedDnsRouter = std::shared_ptr<const DnsRouter>;

    // Datagrams kept while the output cannot take them; past this the newest
    // is dropped.
    static constexpr size_t kUploadQueueLimit = 256;
    // The largest UDP payload an IPv4 datagram can carry.
    static constexpr size_t kMaxDatagram = 65507;

    LwipUdp(udp_pcb* pcb, const std::string& type, SharedDnsRouter dnsRouter);
    ~LwipUdp() override;

    // Takes the flow's control block, for one made without it; from then on
    // the block is this object's to remove.
    void attach(udp_pcb* pcb);

    // One datagram from the output towards the game; endPoint is the peer it
    // came from (may be empty). The bytes sent, 0 when nothing was.
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr) override { return 0; }
    // One datagram from the game; endPoint carries its destination and
    // outTag. The bytes the Session took, 0 when kept or dropped.
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void close() override;
    void abort() override { close(); }
    std::string describe() override { return std::string(); }
    void flush() override;

    udp_pcb* pcb() const { return m_pcb; }
    bool isNatOpen() const { return m_natOpen; }
    size_t uploadQueued() const { return m_uploadQueue.size(); }
    uint64_t droppedForQueue() const { return m_droppedForQueue; }
    bool isTunnelFlow() const;

    static void onRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port);

  private:
    void receive(udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port);

    // A flow's stack side is made for every flow: the small members first,
    // where they share a word with the base's last ones.
    bool m_natOpen;
    // Datagrams dropped for a full queue; it paces their debug line.
    uint32_t m_droppedForQueue = 0;
    udp_pcb* m_pcb;
    UploadQueue<UploadUnit::kMessage> m_uploadQueue;
    SharedDnsRouter m_dnsRouter;
};

}  // namespace zvproxy
