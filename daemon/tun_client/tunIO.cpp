#include "daemon/tun_client/tunIO.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

#include "daemon/tun/tunLog.h"
#include "daemon/tun_client/vnetHeader.h"

namespace zvproxy {

namespace {
std::atomic<int> g_vnetEngines{0};
}

TunOffload currentTunOffload() {
    const bool on = g_vnetEngines.load() > 0;
    return TunOffload{on, on};
}

TunIO::TunIO(std::string name, std::unique_ptr<TunWrapAsioStream> stream, bool retain_stream, bool tun_prefix,
             TunClientParent& parent, const FramePtr& frame, const SessionStats::Ptr& stats)
    : TunIO(std::move(name), std::move(stream), retain_stream, Framing{tun_prefix, false, 1500}, parent,
            frame, stats) {}

TunIO::TunIO(std::string name, std::unique_ptr<TunWrapAsioStream> stream, bool retain_stream, Framing framing,
             TunClientParent& parent, const FramePtr& frame, const SessionStats::Ptr& stats)
    : name_(std::move(name)),
      stream_(std::move(stream)),
      retain_stream_(retain_stream),
      tun_prefix_(framing.prefix),
      vnet_(framing.vnet && !framing.prefix),
      mtu_(framing.mtu),
      parent_(parent),
      frame_(frame),
      frame_context_(&(*frame)[kFrameReadContext]),
      vnet_context_(frame_context_->headroom, VnetHeader::kSize + kMaxVnetPacket, frame_context_->tailroom, 0,
                    frame_context_->alignBlock, frame_context_->bufferFlags),
      stats_(stats) {
    if (vnet_)
        ++g_vnetEngines;
}

TunIO::~TunIO() {
    TUN_LOG_INFO("**** TUNIO destruct");
    stop();
    stream_.reset();
}

void TunIO::start(int n_parallel) {
    if (halt_)
        return;
    reads_queued_ += n_parallel;
    for (int i = 0; i < n_parallel; ++i)
        queue_read(BufferPtr());
}

void TunIO::queue_read(BufferPtr buf) {
    if (!buf)
        buf.reset(new BufferAllocated());
    const size_t room = prepare_read(*buf);
    TunStream* s = stream_ ? stream_->stream() : nullptr;
    if (!s)
        return;
    Ptr self(this);
    s->async_read_some(
        boost::asio::buffer(buf->data(), room),
        [self, buf](const boost::system::error_code& ec, size_t n) { self->on_read_done(buf, ec, n); });
}

size_t TunIO::prepare_read(BufferAllocated& buf) const {
    const FrameContext& context = vnet_ ? vnet_context_ : *frame_context_;
    context.prepare(buf);
    return std::min<size_t>(context.payload, buf.max_size());
}

bool TunIO::take_packet(BufferAllocated& buf, size_t n) {
    // Looked at before the packet is handed on, which may move it out of buf.
    const bool goes_on = turn_goes_on(buf, n);
    consecutive_read_errors_ = 0;
    buf.set_size(n);
    if (stats_) {
        stats_->inc_stat(SessionStats::TUN_BYTES_IN, n);
        stats_->inc_stat(SessionStats::TUN_PACKETS_IN, 1);
    }
    bool deliver = true;
    if (vnet_) {
        on_vnet_packet(buf);
        deliver = false;
    } else if (tun_prefix_) {
        if (n >= 4) {
            buf.advance(4);
        } else {
            TUN_LOG_ERROR("TUN Read Error: cannot read prefix");
            report_error(SessionStats::TUN_READ_ERROR);
            deliver = false;
        }
    }
    // An empty packet (a bare address-family word) carries nothing to hand on.
    if (deliver && buf.size() > 0)
        parent_.on_tun_packet(buf);
    return goes_on;
}

bool TunIO::turn_goes_on(const BufferAllocated& buf, size_t n) const {
    // Only a game's acknowledgments of a download come many at a time; its datagrams come one by one, and
    // for one alone the turn's read that finds the device empty and the wait after it would be two system
    // calls where the queued read's own read is one.
    if (n > kTurnPacket)
        return false;
    const size_t at = vnet_ ? VnetHeader::kSize : (tun_prefix_ ? 4 : 0);
    return n >= at + 20 && (buf.c_data()[at] >> 4) == 4 && buf.c_data()[at + 9] == 6;
}

void TunIO::read_turn(const BufferPtr& buf, int taken) {
    TunStream* s = stream_ ? stream_->stream() : nullptr;
    if (!s || !s->is_open())
        return;
    // asio makes the descriptor non-blocking with the first queued read; on one that is not, a read here
    // could block the thread, so the next packet waits for a queued read of its own.
    if (!s->native_non_blocking()) {
        queue_read(buf);
        return;
    }
    const int fd = s->native_handle();
    while (taken < kReadsPerTurn && !halt_) {
        const size_t room = prepare_read(*buf);
        const ssize_t r = ::read(fd, buf->data(), room);
        if (r > 0) {
            ++taken;
            if (!take_packet(*buf, static_cast<size_t>(r)))
                break;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!halt_)
                wait_readable(buf);
            return;
        }
        // The end of the device or a failure: the queued read meets it again and reports it.
        break;
    }
    // The budget spent or a packet that ends a turn taken: the next packet is read by a queued read, after
    // the handlers that wait.
    if (!halt_)
        queue_read(buf);
}

void TunIO::wait_readable(const BufferPtr& buf) {
    TunStream* s = stream_ ? stream_->stream() : nullptr;
    if (!s)
        return;
    Ptr self(this);
    s->async_wait(TunStream::wait_read, [self, buf](const boost::system::error_code& ec) {
        if (self->halt_ || ec == boost::asio::error::operation_aborted)
            return;
        if (ec) {
            self->queue_read(buf);
            return;
        }
        self->read_turn(buf, 0);
    });
}

void TunIO::on_read_done(const BufferPtr& buf, const boost::system::error_code& ec, size_t n) {
    if (halt_)
        return;
    if (!ec) {
        if (take_packet(*buf, n) && reads_queued_ == 1 && !halt_) {
            read_turn(buf, 1);
            return;
        }
    } else {
        if (ec == boost::asio::error::operation_aborted)
            return;
        TUN_LOG_ERROR("TUN Read Error: " << ec.message());
        report_error(SessionStats::TUN_READ_ERROR, &ec);
        if (++consecutive_read_errors_ >= MAX_CONSECUTIVE_READ_ERRORS) {
            TUN_LOG_ERROR("TUN Read Error: giving up a read after " << consecutive_read_errors_ << " errors");
            return;
        }
    }
    if (!halt_)
        queue_read(buf);
}

void TunIO::on_vnet_packet(BufferAllocated& buf) {
    const VnetParse parsed = parseVnetHeader(std::span<const uint8_t>(buf.c_data(), buf.size()), mtu_);
    if (!parsed.ok()) {
        TUN_LOG_ERROR("TUN read: packet dropped, " << parsed.error);
        return;
    }
    buf.advance(VnetHeader::kSize);
    if (buf.size() == 0)
        return;
    const VnetHeader& h = parsed.header;
    // The stack reads no TCP checksum, so a partial one is taken as it is; other partial checksums are
    // completed, so that every packet the engine holds could be written back unchanged.
    const bool tcp4 = buf.size() >= 20 && (buf[0] >> 4) == 4 && buf[9] == 6;
    if ((h.flags & VnetHeader::F_NEEDS_CSUM) != 0 && !tcp4)
        completeVnetChecksum(std::span<uint8_t>(buf.data(), buf.size()), h);
    if (buf.size() <= frame_context_->payload) {
        // A packet of MTU size moves into a buffer of its own size; the large read buffer stays for the
        // next read, so holding many small packets never holds large buffers. The small buffer is used
        // again for the next packet unless the stack kept it.
        if (!handoff_ || handoff_->use_count() != 1) {
            handoff_ = frame_context_->alloc();
        } else {
            frame_context_->prepare(*handoff_);
        }
        handoff_->append(buf.c_data(), buf.size());
        parent_.on_tun_packet(*handoff_);
        return;
    }
    parent_.on_tun_packet(buf);
}

bool TunIO::write_all(int fd, const iovec* iov, int count, size_t total) {
    ssize_t w;
    for (int waits = 0;;) {
        w = ::writev(fd, iov, count);
        if (w >= 0)
            break;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && ++waits <= 5) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        const boost::system::error_code ec(errno, boost::system::system_category());
        TUN_LOG_ERROR("TUN write exception: write_some: " << ec.message());
        report_error(SessionStats::TUN_WRITE_ERROR, &ec);
        return false;
    }
    if (stats_) {
        stats_->inc_stat(SessionStats::TUN_BYTES_OUT, static_cast<uint64_t>(w));
        stats_->inc_stat(SessionStats::TUN_PACKETS_OUT, 1);
    }
    if (static_cast<size_t>(w) == total)
        return true;
    TUN_LOG_ERROR("TUN partial write error");
    report_error(SessionStats::TUN_WRITE_ERROR);
    return false;
}

bool TunIO::write_vnet(BufferAllocated& buf) {
    PacketPieces whole;
    whole.pieces[0] = std::span<uint8_t>(buf.data(), buf.size());
    whole.count = 1;
    whole.total = buf.size();
    return write_vnet(whole);
}

bool TunIO::write_vnet(const PacketPieces& packet) {
    TunStream* s = stream_ ? stream_->stream() : nullptr;
    if (!s || !s->is_open())
        return false;
    uint8_t hdr[VnetHeader::kSize];
    vnetHeaderForWrite(packet.pieces[0], packet.total, mtu_).emit(hdr);
    iovec iov[PacketPieces::kMax + 1];
    iov[0] = {hdr, sizeof(hdr)};
    for (size_t i = 0; i < packet.count; ++i)
        iov[i + 1] = {packet.pieces[i].data(), packet.pieces[i].size()};
    return write_all(s->native_handle(), iov, static_cast<int>(packet.count + 1), sizeof(hdr) + packet.total);
}

bool TunIO::send_pieces(const PacketPieces& packet) {
    if (!vnet_ || packet.count == 0 || packet.count > PacketPieces::kMax)
        return false;
    // Taken whatever the write does: a halted or closed device drops it as it would the whole packet.
    if (!halt_)
        write_vnet(packet);
    return true;
}

bool TunIO::send_with_prefix(BufferAllocated& buf) {
    if (halt_)
        return false;
    if (vnet_)
        return write_vnet(buf);
    if (tun_prefix_) {
        if (buf.offset() < 4 || buf.size() == 0) {
            TUN_LOG_ERROR("TUN write error: cannot write prefix");
            report_error(SessionStats::TUN_FRAMING_ERROR);
            return false;
        }
        const unsigned v = buf[0] >> 4;
        uint32_t family;
        if (v == 4) {
            family = 2;
        } else if (v == 6) {
            family = 30;
        } else {
            TUN_LOG_ERROR("TUN write error: cannot identify IP version for prefix");
            report_error(SessionStats::TUN_FRAMING_ERROR);
            return false;
        }
        uint8_t* p = buf.prepend(4);
        p[0] = static_cast<uint8_t>(family >> 24);
        p[1] = static_cast<uint8_t>(family >> 16);
        p[2] = static_cast<uint8_t>(family >> 8);
        p[3] = static_cast<uint8_t>(family);
    }
    TunStream* s = stream_ ? stream_->stream() : nullptr;
    if (!s || !s->is_open())
        return false;
    const int fd = s->native_handle();
    // A large TCP segment from the stack on a device that only takes MTU-sized packets: cut here.
    if (!tun_prefix_ && buf.size() > mtu_ && buf.size() >= 20 && (buf[0] >> 4) == 4 && buf[9] == 6) {
        bool ok = true;
        const bool split = splitTcp4(std::span<const uint8_t>(buf.c_data(), buf.size()), mtu_,
                                     [&](std::span<const uint8_t> piece) {
                                         const iovec iov{const_cast<uint8_t*>(piece.data()), piece.size()};
                                         ok = write_all(fd, &iov, 1, piece.size()) && ok;
                                     });
        if (split)
            return ok;
    }
    // One write of the whole packet; waits while the device would block.
    const iovec iov{buf.data(), buf.size()};
    return write_all(fd, &iov, 1, buf.size());
}

void TunIO::stop() {
    if (halt_)
        return;
    halt_ = true;
    if (vnet_)
        --g_vnetEngines;
    if (stream_) {
        stream_->cancel();
        if (retain_stream_) {
            stream_->release();
        } else {
            stream_->close();
        }
    }
}

void TunIO::report_error(uint32_t type, const boost::system::error_code*) {
    if (stats_)
        stats_->error(type);
    parent_.on_tun_error(20, "TUN I/O error", true);
}

}  // namespace zvproxy
