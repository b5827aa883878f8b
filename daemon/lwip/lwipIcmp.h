#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/uploadQueue.h"
#include "daemon/lwip/core/raw.h"

namespace zvproxy {

// The local side of one ICMP flow (the game's echo requests to one
// destination with one identifier) over a per-flow raw control block of the
// stack. Packets are ICMP messages without the IP header. Engine thread only.
class LwipIcmp : public InputTransportBase, public std::enable_shared_from_this<LwipIcmp> {
  public:
    static constexpr size_t kUploadQueueLimit = 5;

    LwipIcmp(raw_pcb* pcb, const std::string& type);
    ~LwipIcmp() override;

    // One message from the output towards the game; the bytes sent.
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    // One message from the game; the bytes the Session took, 0 when kept or
    // dropped.
    uint64_t upload(BufferPtr buffer) override;
    // Ends the flow and takes its control block out of the stack, so a later
    // echo with the same identifier starts a new flow.
    void close() override;
    void abort() override { close(); }
    std::string describe() override { return std::string(); }
    void flush() override;

    raw_pcb* pcb() const { return m_pcb; }
    size_t uploadQueued() const { return m_uploadQueue.size(); }

    static uint8_t onRecv(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* addr);

  private:
    raw_pcb* m_pcb;
    UploadQueue<UploadUnit::kMessage> m_uploadQueue;
};

}  // namespace zvproxy
