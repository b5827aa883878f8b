#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

// The output of one TCP flow over a TCP connection of its own: the relay
// tunnel (TunnelTcp), the hop tunnel (HopTunnelTcp) and the direct socket
// (LocalTcp). One write and one read at a time; a read taken whole by the
// input is followed by the next, one not taken waits until the input asks
// (Session::startOutputRead); the bytes are XOR-scrambled both ways when the
// flow has a key; a shutdown asked for while a write is in flight follows that
// write. What tells the kinds apart is their opening: what they send once
// connected (sendOpening) and what they read back before the flow's bytes
// (takeOpening).
class StreamOutput : public OutputTransportBase, public std::enable_shared_from_this<StreamOutput> {
  public:
    // The log lines of a kind, as its developers wrote them.
    struct Names {
        const char* kind;           // "tunnel tcp": the read loop's lines
        const char* writer;         // "tunnel tcp": the write lines
        const char* connectFailed;  // the debug line of a failed connect (code, message)
        const char* openFailed;     // the error line of a failed opening (message)
        const char* readFailed;     // the debug line of a failed read (error, message, this)
        const char* socketWord;     // "" or " local": "recv%s message failed, tcp socket is null"
        const char* cancelFailed;   // the debug line of a failed shutdown (message)
        const char* pathChange;     // resetFlowOnPathChange's name of the output
    };

    ~StreamOutput() override;

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override {}
    // A TCP connection cannot follow a new uplink: the flow is reset.
    void switchBasicFlow(uint8_t) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

  protected:
    StreamOutput(const EndPointAdapter& destination, const Names& names);

    // What a read before the opening is over did.
    enum class Opening {
        kMore,     // the opening is not whole yet: read on
        kDone,     // the opening is over; what is left in the buffer is the flow's
        kRefused,  // the far end refused the flow or answered nonsense: the flow ends
    };
    // Whether the opening is over and the flow's bytes may go.
    virtual bool opened() const { return true; }
    // Takes the opening's bytes off the front of a read (the buffer may be
    // replaced by one holding what follows them).
    virtual Opening takeOpening(BufferPtr&) { return Opening::kDone; }
    // Sends what the kind sends once connected (may throw).
    virtual void sendOpening() {}
    // After a failed read has closed the flow's Session.
    virtual void onReadEnd() {}

    // Opens the socket for `to`, hands it to the socket-protect hook, binds it
    // to the local address when `bind` and starts connecting; socket errors
    // are raised.
    void connectTo(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& to, bool bind,
                   bool noDelay);
    void setScrambleKey(std::span<const uint8_t, 8> key);
    void closeSession();

    std::shared_ptr<boost::asio::ip::tcp::socket> m_socket;

  private:
    void onConnect(const boost::system::error_code& error);
    // Reads and hands on what the socket holds, a read at a time, each handled before the next is read
    // (its bytes are still in the cache for the scramble pass and the input's writes); once the socket
    // is empty it waits for the socket to become readable, holding no buffer meanwhile. m_reading is set.
    void readLoop(BufferPtr buffer);
    void onReadable(const boost::system::error_code& error);
    void readFailed(const boost::system::error_code& error);
    void handleRead(BufferPtr buffer, std::size_t bytes);
    uint64_t writeStep(BufferPtr buffer);
    void onWrite(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes);

    // Reads one flow reads and hands on in a row before the other flows' and the device's turn: one, as
    // when each read's completion waited for its turn, so that a download holds up a game's packets on
    // the same thread no longer than before.
    static constexpr size_t kReadsPerTurn = 1;

    const Names& m_names;
    std::atomic<bool> m_reading{false};
    // A read is being handled in readLoop: a further read asked for meanwhile is the loop's next.
    bool m_inReadLoop = false;
    BufferPtr m_nextReadBuffer;
    std::atomic<bool> m_sendIdle{true};
    // A shutdown asked for while a write was in flight, made once it is done.
    bool m_shutdownWaits = false;
    std::array<uint8_t, 8> m_scrambleKey{};
    uint32_t m_scrambleSentPos = 0;
    uint32_t m_scrambleRecvPos = 0;
    StreamReadSize m_readSize;
};

}  // namespace zvproxy
