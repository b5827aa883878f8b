#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/kcp/kcp.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

class AsioTimer;

// What a UDP tunnel needs of a KCP conversation. No virtual destructor on
// purpose: clients are made with std::make_shared of the concrete class.
class KcpClientBase {
  public:
    using UdpSocketPtr = std::shared_ptr<FlowSocket>;
    using MessageHandler = std::function<void(BufferPtr)>;

    virtual bool init(uint32_t conv, UdpSocketPtr socket, uint16_t mtu, MessageHandler onMessage) = 0;
    virtual void release() = 0;
    virtual int send(BufferPtr buffer) = 0;
    virtual void input(BufferPtr buffer) = 0;
    virtual void setDup(int count) {}
    virtual uint8_t getDup() { return 1; }

  protected:
    ~KcpClientBase() = default;

    std::shared_ptr<AsioTimer> m_timer;
    UdpSocketPtr m_socket;
    MessageHandler m_onMessage;
};

// One KCP conversation over the connected UDP socket of a tunnel. KCP's
// datagrams go straight out on the socket (each duplicate a separate send);
// an engine timer drives KCP's clock from a monotonic millisecond count and
// re-arms itself 1 to 10 ms ahead while KCP has anything to flush. With
// nothing in flight and nothing to acknowledge the timer rests (an idle game
// flow would otherwise wake the engine every few milliseconds) until the next
// send or received datagram, which bring the clock up to date first.
class KcpUdpClient : public KcpClientBase, public std::enable_shared_from_this<KcpUdpClient> {
  public:
    KcpUdpClient() = default;
    ~KcpUdpClient();
    KcpUdpClient(const KcpUdpClient&) = delete;
    KcpUdpClient& operator=(const KcpUdpClient&) = delete;

    // Called again (after a basic-flow switch) it starts a fresh conversation
    // on the new socket; the old control block is freed first.
    bool init(uint32_t conv, UdpSocketPtr socket, uint16_t mtu, MessageHandler onMessage) override;
    void release() override;
    // The bytes taken (the buffer size), 0 when refused.
    int send(BufferPtr buffer) override;
    void input(BufferPtr buffer) override;
    void setDup(int count) override;
    uint8_t getDup() override;

    // The re-arm delay in engine ticks for KCP's next check `next` at `current`.
    static uint64_t rearmTicks(uint32_t current, uint32_t next);
    // Whether the update timer rests because KCP has nothing to do.
    bool timerResting() const { return m_resting; }

  private:
    static int output(const char* buf, int len, ikcpcb* kcp, void* user);
    void startTimer();
    void onTimer();
    // Before KCP is used while the timer rests: the clock brought up to date.
    void wakeClock();
    // After KCP was used: the timer armed again when KCP has work pending.
    void armIfBusy();

    ikcpcb* m_kcp = nullptr;
    std::atomic<bool> m_released{true};
    bool m_resting = false;  // the timer is not armed: KCP had nothing to do
};

}  // namespace zvproxy
