#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/inputTransportBase.h"
#include "daemon/common/outputTransportBase.h"

namespace zvproxy {

class AsioTimer;
class SessionInfo;

// Process-wide count of seconds, advanced by the running data plane's
// one-second timer and never reset; the only time base of session expiry.
inline std::atomic<uint64_t> sessionClock{0};

// True when the hexadecimal pattern names a byte sequence of the payload. The
// pattern is aligned to whole bytes: "0a0b" does not match 10 a0 b0. Letters
// may be in either case; the last digit of an odd-length pattern is compared
// with the high half of its byte.
bool payloadContainsHex(std::span<const uint8_t> payload, const std::string& pattern);
// Two lower-case hexadecimal digits per payload byte, for log lines.
std::string payloadHexText(const BufferAllocated* buffer);

// The table that files a data plane's sessions. One owner serves all of its
// sessions, each filed under its own id, so a flow holds a weak reference and
// its id instead of handlers of its own.
class SessionOwner {
  public:
    virtual ~SessionOwner() = default;
    // Told once, when the session filed under `id` closes (close or destroy):
    // the table releases it on time without looking at every session.
    virtual void onSessionClosed(uint64_t id) = 0;
    // The output for a DNS datagram of a type the flow has no output for yet;
    // empty on failure. Asked only of the owners of flows that take them.
    virtual std::shared_ptr<OutputTransportBase> makeDnsOutput(std::shared_ptr<EndPointAdapter> target) = 0;
};

// One flow: the local side (input) paired with the far side (output). One is
// made for every flow, so it has no virtual functions (no table pointer in
// each) and keeps what only some flows have behind one pointer.
class Session : public std::enable_shared_from_this<Session> {
  public:
    using OutputFactory =
        std::function<std::shared_ptr<OutputTransportBase>(std::shared_ptr<EndPointAdapter>)>;
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;

    static constexpr uint64_t kIdleSeconds = 30;
    static constexpr uint64_t kLingerSeconds = 9;
    static constexpr uint64_t kCloseRuleWaitTicks = 4096;
    static constexpr uint16_t kDnsPort = 53;

    Session(IoPtr io, std::shared_ptr<InputTransportBase> input, std::shared_ptr<OutputTransportBase> output);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Data from the local side. 0 = not taken: the input keeps it and offers
    // it again on flushInput.
    uint64_t sendToOutput(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint);
    // Data from the far side.
    uint64_t sendToInput(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint);
    uint64_t uploadDatagram(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint);
    void flushInput();
    void startOutputRead(BufferPtr buffer);
    void asyncSendToOutput(BufferPtr buffer, AsyncIoHandler handler);
    void switchBasicFlow(uint8_t flag);

    void close();
    void destroy();
    void closeMatchSession(const std::string& rule);

    bool isClosed() const { return m_closed.load(); }
    bool isExpired(uint64_t now) const;
    std::string getType() const;
    uint32_t getRecvBytes() const { return m_recvBytes; }
    uint32_t getSendBytes() const { return m_sendBytes; }
    uint32_t getRecvPackets() const { return m_recvPackets; }
    uint32_t getSendPackets() const { return m_sendPackets; }
    uint64_t getExpire() const { return m_expire; }
    bool isGame() const { return m_isGame; }
    EndPointAdapter getRemoteEndPoint() const;
    // Replaces the owner as maker of DNS outputs.
    void setOutputFactory(OutputFactory factory);
    // Files the session with its owner under `id`; with dnsOutputs the owner
    // also makes the flow's outputs for DNS datagrams of other types. An empty
    // owner lets the session go from it.
    void setOwner(std::weak_ptr<SessionOwner> owner, uint64_t id, bool dnsOutputs);
    // The flow's record while the session table holds it.
    std::weak_ptr<SessionInfo> getSessionInfo() const;
    void printStat() const;

  private:
    void notifyClosed();
    // Runs f on each output filed by its type. The flow's own output is filed
    // with the first DNS datagram (most flows never carry one) and counts as
    // filed before that too.
    template <typename F>
    void eachFiledOutput(F f);
    void setExpire(uint64_t seconds);
    void setSessionInfo() const;
    void detectGameStart(const BufferPtr& buffer);
    void markGameFlow(const BufferPtr& buffer);
    void matchRule(const BufferPtr& buffer);
    int32_t outputHandle() const;
    uint64_t forward(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& endPoint);

    bool makesDnsOutputs() const { return m_ownerMakesDnsOutputs || (m_rare && m_rare->outputFactory); }
    std::shared_ptr<OutputTransportBase> makeDnsOutput(const std::shared_ptr<EndPointAdapter>& endPoint);

    using OutputsByType = std::map<std::string, std::shared_ptr<OutputTransportBase>>;

    // The payload patterns this flow looks for; most flows have none.
    struct MatchRules {
        std::string gameStart;
        std::string isGame;
        std::string close;
        // The pending close-rule wait; empty when none is pending.
        std::shared_ptr<AsioTimer> closeTimer;
    };
    // What only some flows have, made with the first of it: a session is made
    // for every flow, and these are held only by the flows that have them.
    struct Rare {
        // Made with the first DNS datagram: most flows never carry one.
        std::unique_ptr<OutputsByType> outputs;
        // Only a creator that makes a flow's outputs itself sets one.
        OutputFactory outputFactory;
        MatchRules rules;
    };
    Rare& rare();
    // The flow's patterns; null when it has none.
    MatchRules* rules() const { return m_rare ? &m_rare->rules : nullptr; }
    OutputsByType* filedOutputs() const { return m_rare ? m_rare->outputs.get() : nullptr; }
    void dropCloseTimer();

    std::shared_ptr<InputTransportBase> m_input;
    std::shared_ptr<OutputTransportBase> m_output;
    std::unique_ptr<Rare> m_rare;
    std::weak_ptr<SessionOwner> m_owner;
    uint64_t m_ownerId = 0;
    // The flags side by side: a session is made for every flow.
    bool m_ownerMakesDnsOutputs = false;
    std::atomic<bool> m_closed{false};
    bool m_isGame = false;
    // On sessionClock: 32 bits of seconds outlast any uptime, and beside the
    // flags they take no word of their own.
    uint32_t m_expire = 0;
    uint32_t m_recvBytes = 0;
    uint32_t m_sendBytes = 0;
    uint32_t m_recvPackets = 0;
    uint32_t m_sendPackets = 0;
    uint64_t m_sessionInfoId = 0;  // 0: no record
    IoPtr m_io;
};

}  // namespace zvproxy
