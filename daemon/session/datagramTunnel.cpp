/*
 * Carries one flow's datagrams over a UDP socket to a relay, behind a connect header that is
 * repeated until the relay answers. handleDatagram takes the first datagram as that answer and
 * passes later ones to the derived tunnel's deliver; parseDatagram and sendBehindHeader give
 * derived tunnels the per-datagram header and fragments. Reading is a loop of one pending wait and
 * a drain in onReadable. The socket can be replaced while a wait is pending, so m_socketGeneration
 * ties each completion to its socket. A new socket comes unconnected, and the caller connects it
 * before sending.
 */
#include "daemon/session/datagramTunnel.h"

#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"

namespace zvproxy {

DatagramTunnel::DatagramTunnel(const EndPointAdapter& destination, bool icmpTrailer)
    : OutputTransportBase(destination), m_icmpTrailer(icmpTrailer) {}

DatagramTunnel::~DatagramTunnel() {
    m_retry.stop();
}

// Builds the header from the current state on each call. At most 12 bytes of the token go in: a
// 16-byte token gives its first 12. A relay session of four 0xFF bytes means that no
// acknowledgement has come yet and is left out; once one was stored, later headers carry it, also
// on a reopened socket.
std::vector<uint8_t> DatagramTunnel::connectHeader() const {
    tunnelwire::ConnectHeaderInput input;
    input.tokenId = m_tunnelId;
    if (m_token) {
        input.token = std::span<const uint8_t>(m_token->c_data(), std::min<size_t>(m_token->size(), 12));
    }
    if (m_relaySession != tunnelwire::RelaySession{0xFF, 0xFF, 0xFF, 0xFF}) {
        input.relaySession = m_relaySession;
    }
    input.options = getOptions();
    input.icmpTrailer = m_icmpTrailer;
    return tunnelwire::buildConnectHeader(input);
}

void DatagramTunnel::sendConnectHeader() {
    const std::vector<uint8_t> header = connectHeader();
    // Counted before the send, so an attempt that throws counts too. handleDatagram uses the count
    // to tell whether a second acknowledgement can be due.
    m_retry.count();
    syncSend(header.data(), header.size());
}

void DatagramTunnel::armConnectRetry() {
    if (!m_socket || m_acknowledged.load()) {
        return;
    }
    // The retry gets a weak reference, so a pending repeat does not keep a dropped tunnel alive.
    m_retry.arm(m_socket->get_executor().context(), weak_from_this(), &DatagramTunnel::onConnectRetry);
}

void DatagramTunnel::onConnectRetry() {
    if (!m_socket || m_acknowledged.load() || !live()) {
        m_retry.stop();
        return;
    }
    // When the plan allows no further attempt, the flow ends instead of waiting for an answer
    // without limit.
    if (!m_retry.another((std::string(names().kind) + " tunnel").c_str())) {
        closeSession();
        return;
    }
    try {
        sendConnectHeader();
        armConnectRetry();
    } catch (const std::exception& e) {
        PLOG_ERROR("send %s msg failed, message:%s", names().kind, e.what());
        m_retry.stop();
        closeSession();
    }
}

void DatagramTunnel::startReceive(BufferPtr) {
    // No buffer is held while waiting: the datagrams are read into the
    // reading thread's buffers once the socket is readable.
    awaitReadable();
}

// The wait's handler: it holds the tunnel, and through its allocator the
// wait's memory is the tunnel's own slot. The reactor asks for the allocator
// only of a handler that still holds its tunnel.
struct DatagramTunnel::ReadableWait {
    using allocator_type = HandlerSlot<kReadableWaitSize>::Allocator<void>;

    std::shared_ptr<DatagramTunnel> tunnel;
    // The value of m_socketGeneration when the wait was armed.
    uint32_t generation;

    allocator_type get_allocator() const noexcept { return allocator_type(&tunnel->m_readableWait); }
    void operator()(const boost::system::error_code& error) const { tunnel->onReadable(error, generation); }
};

// Keeps at most one wait pending per socket, which is also what the single slot m_readableWait has
// room for. The handler's shared reference keeps the tunnel alive while the wait is pending.
void DatagramTunnel::awaitReadable() {
    if (!m_socket || m_readArmed) {
        return;
    }
    m_readArmed = true;
    m_socket->async_wait(FlowSocket::wait_read, ReadableWait{shared_from_this(), m_socketGeneration});
}

void DatagramTunnel::onReadable(const boost::system::error_code& error, uint32_t generation) {
    if (!isCurrentSocket(generation)) {
        return;  // the wait of a socket since replaced or closed
    }
    // Cleared only after the generation check: a late completion of an old socket must not clear
    // the flag of the wait pending on the new one.
    m_readArmed = false;
    if (error || !live()) {
        PLOG_TRACE("tunnel %s read message failed, error:%u message:%s", names().kind,
                   static_cast<unsigned>(error.value()), error.message().c_str());
        // Asio reports operation_aborted for a wait that was cancelled, which is no fault of the
        // flow, so only other errors end the session.
        if (error && error != boost::asio::error::operation_aborted) {
            // A flow whose receive side is dead must not live on sending.
            closeSession();
        }
        return;
    }
    DrainResult result = DrainResult::kStopped;
    boost::system::error_code readError;
    try {
        result = drainDatagrams(
            m_socket->native_handle(), [this](BufferPtr& buffer) { return handleDatagram(buffer); },
            readError);
    } catch (const std::exception& e) {
        PLOG_ERROR("tunnel %s read handling failed:%s", names().kind, e.what());
        closeSession();
        return;
    }
    // Handling a datagram may have dropped or replaced the socket, so it is checked again before
    // m_socket is used below.
    if (!isCurrentSocket(generation)) {
        return;
    }
    if (readOnAfterDrain(result, *this, m_socket->get_executor(), generation, m_readArmed,
                         &DatagramTunnel::onReadable)) {
        PLOG_TRACE("tunnel %s read message failed, error:%u message:%s", names().kind,
                   static_cast<unsigned>(readError.value()), readError.message().c_str());
        closeSession();
    }
}

// Tells the drain whether to go on. Before the acknowledgement only an acknowledgement is
// accepted, and anything else ends the flow. Afterwards, a datagram that parses as one is skipped
// only if more than one connect header was sent; with a single header no second answer is due, so
// it is delivered as data.
bool DatagramTunnel::handleDatagram(BufferPtr& buffer) {
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("tunnel %s shared session is nullptr", names().kind);
        return false;
    }
    const auto ack = buffer->size() == tunnelwire::kAckSize ? tunnelwire::parseAck(buffer->cspan())
                                                            : std::optional<tunnelwire::RelaySession>();
    if (!m_acknowledged.load()) {
        if (!ack) {
            closeSession();
            return false;
        }
        // The order matters: onAcknowledgement still sees an unacknowledged flow, while the flag
        // and the relay session are both set before flushInput, so what it releases finds the flow
        // ready.
        m_retry.stop();
        onAcknowledgement();
        m_acknowledged.store(true);
        m_relaySession = *ack;
        session->flushInput();
    } else if (ack && m_retry.sent() > 1) {
        // The answer to a connect header sent again while the first answer
        // was on its way: the flow is acknowledged already.
        PLOG_DEBUG("%s tunnel: acknowledgement of a repeated connect header ignored", names().kind);
    } else {
        deliver(buffer, session);
    }
    // deliver may have closed the socket or the session, so both are looked at afresh.
    return m_socket.has_value() && !session->isClosed();
}

int64_t DatagramTunnel::parseDatagram(BufferPtr& buffer, bool closeIsWrongHead,
                                      tunnelwire::UdpHeader& header) {
    if (!m_acknowledged.load() || buffer->size() < tunnelwire::kIpv4UdpHeader) {
        PLOG_ERROR("recv %s buffer error, size:%d", names().kind, static_cast<int>(buffer->size()));
        return -1;
    }
    const tunnelwire::ParsedUdp parsed = tunnelwire::parseUdpHeader(buffer->cspan(), closeIsWrongHead);
    if (parsed.status != tunnelwire::UdpParse::kOk) {
        if (parsed.status != tunnelwire::UdpParse::kCloseSignal) {
            PLOG_DEBUG("wrong head, size:%d, flag:%d, headerlen:%d", static_cast<int>(buffer->size()),
                       parsed.flags, parsed.addressLength);
        }
        // A close signal takes the same way as a wrong head and only skips the log line. With the
        // flag cleared, later calls return -1 at the top.
        closeSession();
        m_acknowledged.store(false);
        return 0;
    }
    header = parsed.header;
    buffer->advance(parsed.headerSize);
    if ((header.flags & tunnelwire::kFragment) == 0) {
        // An unfragmented datagram with nothing behind its header gives 0 as well, so callers see
        // it as nothing to deliver.
        return static_cast<int64_t>(buffer->size());
    }
    Reassembly* reassembly = nullptr;
    {
        // Made once for a flow's life; one lock for the making of all flows'
        // tables, as it is rare.
        static std::mutex making;
        std::lock_guard<std::mutex> lock(making);
        if (!m_reassembly) {
            m_reassembly = std::make_unique<Reassembly>();
        }
        reassembly = m_reassembly.get();
    }
    const auto whole = reassembleFragment(reassembly->table, reassembly->mutex, header, buffer);
    if (!whole) {
        PLOG_TRACE("(%s): this fragment packet, waiting reassembly", names().kind);
        return 0;
    }
    return *whole;
}

uint64_t DatagramTunnel::sendBehindHeader(const BufferPtr& buffer, tunnelwire::UdpHeader header,
                                          size_t payload) {
    // The limit applies to the payload alone: with an m_mtu of 1400 and a 10-byte header, a
    // payload of 1400 goes whole, as 1410 bytes.
    if (payload <= m_mtu) {
        return syncSend(buffer->c_data(), buffer->size());
    }
    const size_t headerSize = header.size();
    const size_t addressLength = headerSize - 4;
    // One id is shared by all fragments of this datagram and index tells them apart. The counter
    // has 8 bits, so after 255 it starts at 0 again.
    header.packetId = m_fragmentId.fetch_add(1);
    header.index = 0;
    // Each fragment goes from the buffer itself: its header is written over the bytes just in front of
    // its piece (the datagram's own header for the first, the end of the piece sent before for the
    // others) and those bytes are put back once it went, so the buffer is as it was whatever happens.
    uint8_t* const bytes = buffer->data();
    const size_t end = buffer->size();
    std::array<uint8_t, 22> kept{};
    uint64_t total = 0;
    // For m_mtu 1400, a 10-byte header and 3000 payload bytes, at is 10, 1410 and 2810 and the
    // chunks are 1400, 1400 and 200. Their headers are written at offsets 0, 1400 and 2800, and
    // only the third gets kLastFragment, as 200 bytes remain. m_mtu must be above zero, or at
    // would not advance.
    for (size_t at = headerSize; at < end;) {
        const size_t chunk = std::min<size_t>(end - at, m_mtu);
        header.flags =
            end - at <= m_mtu ? (tunnelwire::kFragment | tunnelwire::kLastFragment) : tunnelwire::kFragment;
        uint8_t* const front = bytes + at - headerSize;
        std::memcpy(kept.data(), front, headerSize);
        uint64_t sent = 0;
        try {
            tunnelwire::writeUdpHeader(front, header);
            sent = syncSend(front, headerSize + chunk);
        } catch (...) {
            std::memcpy(front, kept.data(), headerSize);
            throw;
        }
        std::memcpy(front, kept.data(), headerSize);
        // One failed piece fails the whole datagram, even if earlier pieces went, since the
        // receiver cannot join it without the missing one.
        if (sent == 0) {
            return 0;
        }
        total += sent - addressLength;
        at += chunk;
        header.index = static_cast<uint8_t>(header.index + 1);
    }
    return total;
}

bool DatagramTunnel::noPathForNow(const boost::system::error_code& error) {
    if (error != boost::asio::error::network_unreachable && error != boost::asio::error::host_unreachable &&
        error != boost::asio::error::network_down && error != boost::system::errc::address_not_available) {
        return false;
    }
    // The exchange returns the old value, so only the first failure of a spell logs; pathBack
    // rearms it.
    if (!std::exchange(m_noPath, true)) {
        PLOG_WARN("%s tunnel has no path out for now (%s): its datagrams are lost until the path is back",
                  names().kind, error.message().c_str());
    }
    return true;
}

boost::asio::ip::udp::endpoint DatagramTunnel::reopenSocket(bool basicFlow) {
    // Read first, because openSocket destroys the old socket and the endpoint with it. This throws
    // if the old socket is not connected.
    const auto relay = m_socket->remote_endpoint();
    m_acknowledged.store(false);
    m_retry.stop();
    m_retry.restart();
    boost::asio::io_context& io = m_socket->get_executor().context();
    FlowSocket& socket = openSocket(io, boost::asio::ip::udp::v4());
    protectNewSocket(socket.native_handle(), basicFlow);
    return relay;
}

FlowSocket& DatagramTunnel::openSocket(boost::asio::io_context& io, const boost::asio::ip::udp& protocol) {
    dropSocket();
    m_socket.emplace(io);
    // Advanced for each new socket, so a wait left from the old one fails isCurrentSocket even
    // though m_socket is filled again.
    ++m_socketGeneration;
    try {
        openFlowSocket(*m_socket, protocol);
    } catch (...) {
        dropSocket();
        throw;
    }
    return *m_socket;
}

void DatagramTunnel::dropSocket() {
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_socket.reset();
    }
    // The wait of the closed socket returns early in onReadable and leaves the flag alone, so it
    // is cleared here; otherwise awaitReadable would never arm the next socket.
    m_readArmed = false;
}

void DatagramTunnel::cancel() {
    // The Session is ending: no more connect headers for it.
    m_retry.stop();
    if (const auto error = transportsocket::cancel(m_socket)) {
        PLOG_ERROR("cancel %s socket failed:%s", names().kind, error.message().c_str());
    }
}

uint64_t DatagramTunnel::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv %s message failed, udp socket is null", names().kind);
        return 0;
    }
    // Reads up to the buffer's capacity and returns the count without setting the buffer's size.
    // This overload throws on a socket error.
    return m_socket->receive(boost::asio::buffer(buffer->data(), buffer->max_size()));
}

// Without a socket nothing is started and the handler does not run; asyncRecv does the same.
// Otherwise the shared reference goes along with the operation.
void DatagramTunnel::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async send %s message failed, udp socket is null", names().kind);
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void DatagramTunnel::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async recv %s message failed, udp socket is null", names().kind);
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

std::string DatagramTunnel::describe() {
    return transportsocket::describe("udp", m_socket);
}

void DatagramTunnel::closeSession() {
    closeFlowSession(m_session, names().sessionGone);
}

}  // namespace zvproxy
