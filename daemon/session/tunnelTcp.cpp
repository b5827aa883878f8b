/*
 * Supplies the relay handshake of a TCP flow and leaves the socket work to StreamOutput. The
 * constructor keeps the token, the options and a scramble key if the options carry one, and
 * connectHeader builds the opening message from them. The relay's answer then gathers in m_ack
 * over as many reads as it takes, and the flow counts as open once m_acknowledged is set.
 */
#include "daemon/session/tunnelTcp.h"

#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>

namespace zvproxy {

namespace {
const StreamOutput::Names kNames{"tunnel tcp",
                                 "tunnel tcp",
                                 "tcp session connect to server failed, code:%d, message:%s",
                                 "send tcp msg failed, message:%s",
                                 "tunnel tcp read message failed, error:%u message:%s, this:%p",
                                 "",
                                 "cancel tcp socket failed:%s",
                                 "tunnel tcp"};
}

TunnelTcp::TunnelTcp(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                     BufferPtr token)
    : StreamOutput(destination, kNames) {
    setTunnelType();
    m_tunnelId = tokenId;
    m_token = std::move(token);
    holdOptions({options.data(), options.size()});
    // A key record whose length is not 8 is passed over, which leaves the stream without a
    // scramble key.
    OptionInfo::forEachRecord(getOptions(), [this](uint8_t type, std::span<const uint8_t> value) {
        if (type == OptionInfo::kScrambleKey && value.size() == 8) {
            setScrambleKey(value.first<8>());
        }
    });
}

// Copies the four bytes as they lie in memory, with no byte-order conversion. Before the
// acknowledgement they are all 0xFF, so the result is 0xFFFFFFFF.
uint32_t TunnelTcp::relaySessionNumber() const {
    uint32_t value = 0;
    std::memcpy(&value, m_relaySession.data(), 4);
    return value;
}

std::vector<uint8_t> TunnelTcp::connectHeader() const {
    tunnelwire::ConnectHeaderInput input;
    input.tokenId = m_tunnelId;
    if (m_token) {
        input.token = std::span<const uint8_t>(m_token->c_data(), std::min<size_t>(m_token->size(), 12));
    }
    // The connect header names an IPv4 destination only; an IPv6 one is
    // carried as the no-address value 255.255.255.255 (the node refuses it).
    input.destination = std::make_pair(m_remote.getNetworkProtocol() == 0 ? m_remote.getAddressString() : "",
                                       m_remote.getPort());
    input.options = getOptions();
    return tunnelwire::buildConnectHeader(input);
}

void TunnelTcp::connect(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& relay) {
    connectTo(io, relay, true, m_remote.isTunnelType());
}

void TunnelTcp::sendOpening() {
    const std::vector<uint8_t> header = connectHeader();
    boost::asio::write(*m_socket, boost::asio::buffer(header));
}

// Takes only the bytes still lacking and leaves the rest in the buffer as stream data: with reads
// of 5 and 20 bytes it takes 5, then 9, and 11 remain.
StreamOutput::Opening TunnelTcp::takeOpening(BufferPtr& buffer) {
    // Never look past what has arrived.
    const size_t take = std::min(tunnelwire::kAckSize - m_ackHave, buffer->size());
    std::memcpy(m_ack.data() + m_ackHave, buffer->c_data(), take);
    m_ackHave += take;
    buffer->advance(take);
    // Each byte is tested as soon as it is there, so a refusal is answered without waiting for all
    // 14.
    if ((m_ackHave >= 1 && m_ack[0] != 5) || (m_ackHave >= 2 && m_ack[1] != 0)) {
        return Opening::kRefused;
    }
    if (m_ackHave < tunnelwire::kAckSize) {
        return Opening::kMore;
    }
    // The session bytes are stored before the flag, so a thread that sees the tunnel acknowledged
    // also reads the relay's number.
    std::memcpy(m_relaySession.data(), m_ack.data() + 10, 4);
    m_acknowledged.store(true);
    return Opening::kDone;
}

}  // namespace zvproxy
