#include "daemon/tun_client/tunClientWrapper.h"

#include "daemon/tun/tunLog.h"

namespace zvproxy {

TunClientWrapper::TunClientWrapper(std::shared_ptr<boost::asio::io_context> i, const SessionStats::Ptr& s)
    : frame(buildFrame(true, 1500, 65535, true)), stats(s), io(std::move(i)) {}

TunClientWrapper::~TunClientWrapper() {
    io.reset();
    config.reset();
    stats.reset();
    tun_client.reset();
    frame.reset();
}

FramePtr TunClientWrapper::buildFrame(bool align_adjust, int tun_mtu, uint64_t control_payload,
                                      bool verbose) {
    const uint64_t payload = std::max<uint64_t>(static_cast<uint64_t>(std::max(tun_mtu, 0)) + 512, 2048);
    FramePtr f(new Frame());
    for (size_t i = 0; i < Frame::kContexts; ++i)
        (*f)[i] = FrameContext(512, payload, 512, 0, 16, 0);
    if (align_adjust) {
        (*f)[5] = FrameContext(512, payload, 512, 3, 16, 0);
        (*f)[4] = FrameContext(512, payload, 512, 1, 16, 0);
    }
    (*f)[8] = FrameContext(512, std::min(payload, control_payload), 512, 0, 16, 0);
    (*f)[11] = FrameContext(512, payload, 512, 0, 16, BUF_GROWABLE);
    f->equalizeCapacity(Frame::kAllContexts);
    if (verbose) {
        TUN_LOG_DEBUG("Frame=" << (*f)[0].headroom << "/" << (*f)[0].payload << "/" << (*f)[0].tailroom
                               << " mssfix-ctrl=" << (*f)[8].payload);
    }
    return f;
}

MyTunClient::MyTunClient(std::shared_ptr<boost::asio::io_context> i, TunInputEvents& input)
    : TunClientWrapper(std::move(i), SessionStats::Ptr(new SessionStats())), input_(input) {}

void MyTunClient::on_tun_packet(BufferAllocated& buf) {
    // An empty packet has no first byte to look at: it is dropped, not read past.
    if (buf.size() == 0 || (buf[0] & 0xF0) != 0x40)
        return;
    // The packet moves into the buffer the last one went in when the engine let go of it: the storages
    // change places, so the reader keeps storage of the size it reads into and a packet the engine does
    // not keep costs the heap nothing. A buffer still held, or of another kind, is left as it is.
    if (packet_ && packet_->use_count() == 1 && packet_->capacity() == buf.capacity() &&
        packet_->flags() == buf.flags()) {
        packet_->swap(buf);
    } else {
        packet_.reset(new BufferAllocated(std::move(buf)));
    }
    if (entry_) {
        entry_->inputPacket(packet_);
        return;
    }
    input_.onTunPacket(packet_);
}

void MyTunClient::on_tun_error(uint32_t code, const std::string& text, bool report) {
    if (error_reported_)
        return;
    input_.onTunError(code, text, report);
    error_reported_ = report;
}

void MyTunClient::on_tun_connected() {
    if (tun_client)
        input_.onTunConnected(*tun_client);
}

}  // namespace zvproxy
