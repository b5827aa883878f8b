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

// One flow: the local side (input) paired with the far side (output).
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
    virtual uint64_t sendToOutput(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint);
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
    void setOutputFactory(OutputFactory factory) { m_outputFactory = std::move(factory); }
    // Told once, when the session closes (close or destroy): the table that
    // files it releases it on time without looking at every session.
    void setCloseHandler(std::function<void()> handler) { m_closeHandler = std::move(handler); }
    std::weak_ptr<SessionInfo> getSessionInfo() const { return m_sessionInfo; }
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

    std::shared_ptr<InputTransportBase> m_input;
    std::shared_ptr<OutputTransportBase> m_output;
    std::map<std::string, std::shared_ptr<OutputTransportBase>> m_outputs;
    OutputFactory m_outputFactory;
    std::function<void()> m_closeHandler;
    std::atomic<bool> m_closed{false};
    uint64_t m_expire = 0;
    uint32_t m_recvBytes = 0;
    uint32_t m_sendBytes = 0;
    uint32_t m_recvPackets = 0;
    uint32_t m_sendPackets = 0;
    std::weak_ptr<SessionInfo> m_sessionInfo;
    // The payload patterns this flow looks for; most flows have none, so
    // they are held only by the flows that do.
    struct MatchRules {
        std::string gameStart;
        std::string isGame;
        std::string close;
    };
    std::unique_ptr<MatchRules> m_rules;
    bool m_isGame = false;
    IoPtr m_io;
    std::shared_ptr<AsioTimer> m_closeTimer;
};

}  // namespace zvproxy
