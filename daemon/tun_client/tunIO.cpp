#include "daemon/tun_client/tunIO.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

#include "daemon/tun/tunLog.h"

namespace zvproxy {

TunIO::TunIO(std::string name, std::unique_ptr<TunWrapAsioStream> stream, bool retain_stream, bool tun_prefix,
             TunClientParent& parent, const FramePtr& frame, const SessionStats::Ptr& stats)
    : name_(std::move(name)),
      stream_(std::move(stream)),
      retain_stream_(retain_stream),
      tun_prefix_(tun_prefix),
      parent_(parent),
      frame_(frame),
      frame_context_(&(*frame)[kFrameReadContext]),
      stats_(stats) {}

TunIO::~TunIO() {
    TUN_LOG_INFO("**** TUNIO destruct");
    stop();
    stream_.reset();
}

void TunIO::start(int n_parallel) {
    if (halt_)
        return;
    for (int i = 0; i < n_parallel; ++i)
        queue_read(BufferPtr());
}

void TunIO::queue_read(BufferPtr buf) {
    if (!buf)
        buf.reset(new BufferAllocated());
    frame_context_->prepare(*buf);
    TunStream* s = stream_ ? stream_->stream() : nullptr;
    if (!s)
        return;
    const size_t room = std::min<size_t>(frame_context_->payload, buf->max_size());
    Ptr self(this);
    s->async_read_some(
        boost::asio::buffer(buf->data(), room),
        [self, buf](const boost::system::error_code& ec, size_t n) { self->on_read_done(buf, ec, n); });
}

void TunIO::on_read_done(const BufferPtr& buf, const boost::system::error_code& ec, size_t n) {
    if (halt_)
        return;
    if (!ec) {
        consecutive_read_errors_ = 0;
        buf->set_size(n);
        if (stats_) {
            stats_->inc_stat(SessionStats::TUN_BYTES_IN, n);
            stats_->inc_stat(SessionStats::TUN_PACKETS_IN, 1);
        }
        bool deliver = true;
        if (tun_prefix_) {
            if (n >= 4) {
                buf->advance(4);
            } else {
                TUN_LOG_ERROR("TUN Read Error: cannot read prefix");
                report_error(SessionStats::TUN_READ_ERROR);
                deliver = false;
            }
        }
        // An empty packet (a bare address-family word) carries nothing to hand on.
        if (deliver && buf->size() > 0)
            parent_.on_tun_packet(*buf);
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

bool TunIO::send_with_prefix(BufferAllocated& buf) {
    if (halt_)
        return false;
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
    // One write of the whole packet; waits while the device would block.
    const int fd = s->native_handle();
    ssize_t w;
    for (int waits = 0;;) {
        w = ::write(fd, buf.c_data(), buf.size());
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
    if (static_cast<size_t>(w) == buf.size())
        return true;
    TUN_LOG_ERROR("TUN partial write error");
    report_error(SessionStats::TUN_WRITE_ERROR);
    return false;
}

void TunIO::stop() {
    if (halt_)
        return;
    halt_ = true;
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
