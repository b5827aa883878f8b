#include "daemon/session/tunnelSupport.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <boost/system/system_error.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"

namespace zvproxy {

void protectNewSocket(int fd, bool basicFlow) {
    const auto& hook = ClientConfigure::instance()->protectSocket;
    if (!hook) {
        return;
    }
    if (!hook(fd, basicFlow)) {
        PLOG_ERROR("protect socket %d failed", fd);
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted),
            "protect socket");
    }
}

namespace {

// The reserve under a finite descriptor limit.
unsigned reserveUnder(rlim_t limit) {
    return static_cast<unsigned>(std::clamp<rlim_t>(limit / 32, 32, 256));
}

}  // namespace

unsigned descriptorReserve() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 32;
    }
    return reserveUnder(limit.rlim_cur);
}

namespace {

int openFlowDescriptor(const boost::asio::ip::udp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                          "flow socket");
    }
    // Descriptors are handed out lowest first, so every one below fd is in
    // use: fd itself tells how few are left.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const unsigned reserve = reserveUnder(limit.rlim_cur);
        if (static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur) {
            ::close(fd);
            static std::atomic<uint64_t> refused{0};
            if (refused.fetch_add(1) % 256 == 0) {
                PLOG_ERROR("flow socket refused: descriptor %d of %llu leaves fewer than %u free", fd,
                           static_cast<unsigned long long>(limit.rlim_cur), reserve);
            }
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::too_many_files_open),
                "flow socket");
        }
    }
    // Room for a burst while the engine's thread is busy or not scheduled:
    // the kernel's default holds a few milliseconds of a fast game flow. Only
    // what waits is charged, so an idle flow costs nothing more. The daemon may
    // go past the system's cap; elsewhere the cap applies.
    const int room = kFlowReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    return fd;
}

template <typename Socket>
void assignFlowDescriptor(Socket& socket, const boost::asio::ip::udp& protocol) {
    const int fd = openFlowDescriptor(protocol);
    boost::system::error_code error;
    socket.assign(protocol, fd, error);
    if (error) {
        ::close(fd);
        throw boost::system::system_error(error, "flow socket");
    }
}

}  // namespace

void openFlowSocket(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol) {
    assignFlowDescriptor(socket, protocol);
}

void openFlowSocket(FlowSocket& socket, const boost::asio::ip::udp& protocol) {
    assignFlowDescriptor(socket, protocol);
}

std::unique_ptr<boost::asio::ip::address> localBindAddress() {
    const std::string& text = ClientConfigure::instance()->localAddress;
    if (text.empty()) {
        return nullptr;
    }
    // make_address throws boost::system::system_error for a bad text.
    return std::make_unique<boost::asio::ip::address>(boost::asio::ip::make_address(text));
}

void closeFlowSession(const std::weak_ptr<Session>& session, const char* missing) {
    try {
        if (auto locked = session.lock()) {
            locked->close();
        }
    } catch (const std::bad_weak_ptr&) {
        PLOG_ERROR("%s", missing);
    } catch (const std::exception& error) {
        PLOG_ERROR("close session failed:%s", error.what());
    }
}

void resetFlowOnPathChange(const std::weak_ptr<Session>& session, const char* what) {
    try {
        if (auto locked = session.lock(); locked && !locked->isClosed()) {
            PLOG_INFO("%s flow reset: the uplink changed", what);
            locked->destroy();
        }
    } catch (const std::exception& error) {
        PLOG_ERROR("%s flow reset failed:%s", what, error.what());
    }
}

BufferPtr receiveBuffer(BufferPtr buffer) {
    if (buffer) {
        BufferManager::getFrame().frame->operator[](kFrameReadContext).prepare(*buffer);
        return buffer;
    }
    return newFrameBuffer(BufferManager::getFrame());
}

BufferPtr StreamReadSize::next() const {
    if (!m_large) {
        return newFrameBuffer(BufferManager::getFrame());
    }
    // The frame's head room stays in front, as on every engine buffer.
    const FrameContext& context = (*BufferManager::getFrame().frame)[kFrameNewBufferContext];
    // A large read no one holds any more (the game has acknowledged it, or it was never lent) is read
    // into again: fresh ones of this size come from pages the allocator maps and unmaps, each first
    // touched (and zeroed) by the kernel's copy.
    thread_local std::array<BufferPtr, kKeptLargeReads> kept;
    // When each was last handed out: of those no one holds, the one handed out last was the last read
    // into and written to the device, so it is the one most likely still in the cache.
    thread_local std::array<uint64_t, kKeptLargeReads> handedOut{};
    thread_local uint64_t handouts = 0;
    const size_t capacity = context.headroom + kLargeRead;
    size_t free = kKeptLargeReads;
    size_t empty = kKeptLargeReads;
    for (size_t i = 0; i < kKeptLargeReads; ++i) {
        BufferPtr& slot = kept[i];
        if (slot && slot->use_count() == 1 && slot->capacity() != capacity) {
            slot.reset();  // reshaped by its last holder
        }
        if (!slot) {
            if (empty == kKeptLargeReads) {
                empty = i;
            }
        } else if (slot->use_count() == 1 && (free == kKeptLargeReads || handedOut[i] > handedOut[free])) {
            free = i;
        }
    }
    if (free != kKeptLargeReads) {
        BufferPtr& slot = kept[free];
        slot->init(capacity, 0);
        slot->set_headroom(context.headroom);
        handedOut[free] = ++handouts;
        return slot;
    }
    BufferPtr buffer(new BufferAllocated(capacity, 0));
    buffer->set_headroom(context.headroom);
    if (empty != kKeptLargeReads) {
        kept[empty] = buffer;
        handedOut[empty] = ++handouts;
    }
    return buffer;
}

void StreamReadSize::update(size_t room, size_t got) {
    if (got >= room) {
        m_large = true;
    } else if (m_large && got < (*BufferManager::getFrame().frame)[kFrameNewBufferContext].payload) {
        m_large = false;
    }
}

void setHeaderAddress(const EndPointAdapter& endPoint, tunnelwire::UdpHeader& header) {
    if (endPoint.getNetworkProtocol() == 6) {
        const auto v6 = boost::asio::ip::make_address_v6(endPoint.getAddressString()).to_bytes();
        header.ipv6 = true;
        std::memcpy(header.address.data(), v6.data(), 16);
        return;
    }
    const uint32_t host = endPoint.getIpv4HostOrder();
    header.ipv6 = false;
    header.address[0] = static_cast<uint8_t>(host >> 24);
    header.address[1] = static_cast<uint8_t>(host >> 16);
    header.address[2] = static_cast<uint8_t>(host >> 8);
    header.address[3] = static_cast<uint8_t>(host);
}

boost::system::error_code sendCloseSignal(std::optional<FlowSocket>& socket, bool acknowledged) {
    boost::system::error_code error;
    if (socket && acknowledged && socket->is_open()) {
        const auto signal = tunnelwire::closeSignal();
        socket->send(boost::asio::buffer(signal), 0, error);
    }
    return error;
}

namespace {

// The reading thread's buffers; each drain takes them out while it uses them,
// so a drain started from inside a delivery gets buffers of its own.
std::array<BufferPtr, kReadBatch>& readPool() {
    thread_local std::array<BufferPtr, kReadBatch> pool;
    return pool;
}

// Both drains: with senders, each message gets room for its sender's address.
DrainResult drain(int fd, bool withSenders,
                  const std::function<bool(BufferPtr&, const sockaddr_storage*)>& deliver,
                  boost::system::error_code& error) {
    error.clear();
    const Frame& frame = *BufferManager::getFrame().frame;
    const FrameContext& context = frame[kFrameReadContext];
    std::array<BufferPtr, kReadBatch> batch;
    std::array<mmsghdr, kReadBatch> messages{};
    std::array<iovec, kReadBatch> parts{};
    std::array<sockaddr_storage, kReadBatch> senders{};
    auto giveBack = [&batch] {
        auto& pool = readPool();
        for (size_t i = 0; i < kReadBatch; ++i) {
            if (batch[i] && batch[i]->use_count() == 1 && !pool[i]) {
                pool[i] = std::move(batch[i]);
            }
            batch[i].reset();
        }
    };
    size_t read = 0;
    while (read < kReadPerDrain) {
        auto& pool = readPool();
        for (size_t i = 0; i < kReadBatch; ++i) {
            batch[i] = std::move(pool[i]);
            if (!batch[i] || batch[i]->use_count() != 1) {
                batch[i] = newFrameBuffer(frame);
            } else {
                context.prepare(*batch[i]);
            }
            parts[i].iov_base = batch[i]->data();
            parts[i].iov_len = batch[i]->max_size();
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (withSenders) {
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            }
        }
        const int n = ::recvmmsg(fd, messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            const int code = errno;
            if (code == EINTR || code == ECONNREFUSED) {
                // A port-unreachable for an earlier datagram: taken off by this
                // call, it says nothing about what comes next.
                giveBack();
                continue;
            }
            giveBack();
            if (code == EAGAIN || code == EWOULDBLOCK) {
                return DrainResult::kEmpty;
            }
            error = boost::system::error_code(code, boost::system::system_category());
            return DrainResult::kFailed;
        }
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            BufferPtr buffer = batch[i];
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                PLOG_DEBUG("udp datagram larger than %u bytes dropped",
                           static_cast<unsigned>(buffer->max_size()));
                continue;
            }
            buffer->set_size(messages[i].msg_len);
            if (!deliver(buffer, withSenders ? &senders[i] : nullptr)) {
                buffer.reset();
                giveBack();
                return DrainResult::kStopped;
            }
        }
        giveBack();
        read += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < kReadBatch) {
            // recvmmsg stops at the first empty read: nothing is left, and a
            // datagram arriving from now on makes the socket readable again.
            return DrainResult::kEmpty;
        }
    }
    return DrainResult::kMore;
}

}  // namespace

DrainResult drainDatagrams(int fd, const std::function<bool(BufferPtr&)>& deliver,
                           boost::system::error_code& error) {
    return drain(
        fd, false, [&deliver](BufferPtr& buffer, const sockaddr_storage*) { return deliver(buffer); }, error);
}

DrainResult drainDatagramsFrom(
    int fd, const std::function<bool(BufferPtr&, const boost::asio::ip::udp::endpoint&)>& deliver,
    boost::system::error_code& error) {
    return drain(
        fd, true,
        [&deliver](BufferPtr& buffer, const sockaddr_storage* sender) {
            boost::asio::ip::udp::endpoint from;
            if (sender->ss_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(sender);
                from = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)),
                                                      ntohs(v4->sin_port));
            } else if (sender->ss_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sender);
                boost::asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &v6->sin6_addr, 16);
                from =
                    boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes), ntohs(v6->sin6_port));
            } else {
                return true;  // no sender to tell: not a datagram of this flow
            }
            return deliver(buffer, from);
        },
        error);
}

uint32_t ConnectRetryPlan::waitAfter(uint32_t n) const {
    uint64_t wait = firstWaitMs;
    for (uint32_t i = 1; i < n && wait < longestWaitMs; ++i) {
        wait *= 2;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(wait, longestWaitMs));
}

void ConnectRetry::armWait(boost::asio::io_context& io, std::function<void()> due) {
    if (!m_timer) {
        m_timer = std::make_shared<AsioTimer>(io);
    }
    m_timer->async_wait_times(Time::Duration::milliseconds(m_plan.waitAfter(m_sent)), std::move(due));
}

bool ConnectRetry::another(const char* tunnel) {
    if (m_sent >= m_plan.sends) {
        PLOG_ERROR("%s: the relay acknowledged none of %u connect headers, flow closed", tunnel, m_sent);
        stop();
        return false;
    }
    PLOG_DEBUG("%s: no acknowledgement yet, connect header %u", tunnel, m_sent + 1);
    return true;
}

void ConnectRetry::stop() {
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
}

std::optional<int64_t> reassembleFragment(packetManager& reassembly, std::mutex& mutex,
                                          const tunnelwire::UdpHeader& h, BufferPtr& buffer) {
    // The reassembly key is the sender's socket address, as the kernel would
    // write it.
    uint8_t address[28] = {};
    uint32_t addressLength = 0;
    if (h.ipv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(h.port);
        std::memcpy(&sa.sin6_addr, h.address.data(), 16);
        std::memcpy(address, &sa, sizeof sa);
        addressLength = sizeof sa;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(h.port);
        std::memcpy(&sa.sin_addr, h.address.data(), 4);
        std::memcpy(address, &sa, sizeof sa);
        addressLength = sizeof sa;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto packet = reassembly.addFragment(address, addressLength, buffer->c_data(), buffer->size(), h.packetId,
                                         h.index, (h.flags & tunnelwire::kLastFragment) != 0);
    if (!packet) {
        return std::nullopt;
    }
    const int32_t count = packet->getFragmentCount();
    if (count < 1) {
        return -1;
    }
    std::vector<iovec> parts(static_cast<size_t>(count));
    msghdr header{};
    header.msg_iov = parts.data();
    header.msg_iovlen = parts.size();
    if (packet->assemble(&header) != 0) {
        return -1;
    }
    size_t total = 0;
    for (const auto& part : parts) {
        total += part.iov_len;
    }
    BufferPtr whole = newFrameBuffer(BufferManager::getFrame());
    if (total > whole->max_size()) {
        whole = BufferPtr(new BufferAllocated(total + 64, 0));
        whole->set_headroom(64);
    }
    for (const auto& part : parts) {
        whole->append(static_cast<const uint8_t*>(part.iov_base), part.iov_len);
    }
    buffer = whole;
    return static_cast<int64_t>(total);
}

}  // namespace zvproxy
