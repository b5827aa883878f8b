/*
 * Brings up a tunnel device for a client session and carries its packets. start_session takes over
 * the holder's state or opens a new device, then builds the packet I/O on the holder's stream,
 * queues the reads and tells the parent. Packets read go from that I/O to the parent; outgoing
 * ones are refused until it exists. A standard exception during the start ends the session and
 * reaches the parent as an error.
 */
#include "daemon/tun_client/tunClient.h"

#include <sstream>

#include "daemon/tun/tunLog.h"
#include "daemon/tun_client/tunIO.h"

namespace zvproxy {
namespace TunMac {

// The client holds this config by counted pointer, so the config itself must be owned by an RCPtr.
TunClient::Ptr ClientConfig::new_client(boost::asio::io_context& io, TunClientParent& parent) {
    return TunClient::Ptr(new Client(io, this, parent));
}

// state_ exists from the start because the address getters read it without a null check.
Client::Client(boost::asio::io_context& io, ClientConfig* config, TunClientParent& parent)
    : io_(io), config_(config), parent_(parent), state_(new TunProp::State()) {}

Client::~Client() {
    stop_session();
    setup_.reset();
    state_.reset();
    impl_.reset();
    config_.reset();
    holder_.reset();
}

std::string Client::device_name() const {
    return impl_ ? impl_->name() : "UNDEF_TUN";
}

bool Client::large_packets() const {
    return impl_ != nullptr;
}

bool Client::checksum_offload() const {
    return impl_ != nullptr && impl_->vnet();
}

bool Client::send_packet(BufferAllocated& buf) {
    return impl_ ? impl_->send_with_prefix(buf) : false;
}

bool Client::send_pieces(const PacketPieces& packet) {
    return impl_ && impl_->send_pieces(packet);
}

std::shared_ptr<PacketWriter> Client::packet_writer() const {
    if (!impl_) {
        return nullptr;
    }
    // The writer holds a reference to the packet I/O for as long as it is held itself.
    TunIO::Ptr io(impl_.get());
    // The deleter frees nothing itself; it drops the counted reference it captured.
    return std::shared_ptr<PacketWriter>(io.get(), [io](PacketWriter*) mutable { io.reset(); });
}

void Client::start_session(const OptionList& opt, const IP::Addr& server_addr) {
    // A stop leaves impl_ set, so a client that once got its packet I/O is not started again; a
    // start that failed before that point passes this check.
    if (impl_)
        return;
    halt_ = false;
    TUN_LOG_INFO("TunPersist: short-term connection scope");
    holder_.reset(new TunPersist(false));

    try {
        if (holder_->use_persisted(server_addr, config_->tun_prop, opt)) {
            state_ = holder_->state();
            TUN_LOG_INFO("TunPersist: reused tun context");
        } else {
            TUN_LOG_INFO("TunPersist: new tun context");
            parent_.on_tun_prepare();
            holder_->close();

            auto capture = std::make_shared<TunBuilderCapture>();
            TunProp::apply_options(*capture, state_.get(), config_->stats.get(), server_addr,
                                   config_->tun_prop, opt, false);
            if (capture->mtu == 0)
                capture->mtu = 1500;
            TUN_LOG_INFO("CAPTURED OPTIONS:\n" << capture->describe());

            setup_ =
                config_->setup_factory ? config_->setup_factory() : TunBuilderSetup::Base::Ptr(new Setup());
            // Goes to the open by pointer: the wanted name and layer go in, and the name, prefix
            // and header settings are read back from it below.
            Setup::Config tsconf;
            tsconf.iface_name = state_->iface_name;
            tsconf.layer = config_->tun_prop.layer;
            tsconf.tun_prefix = false;
            std::ostringstream os;
            int fd;
            try {
                fd = setup_->open_free_utun(*capture, &tsconf, nullptr, os);
            } catch (...) {
                TUN_LOG_INFO(os.str());
                throw;
            }
            TUN_LOG_INFO(os.str());

            // The descriptor is owned from here on, so that no failure below leaks it.
            ScopedFD owned(fd);
            auto stream = std::make_unique<TunStream>(io_);
            stream->assign(owned.release());
            state_->iface_name = tsconf.iface_name;
            state_->tun_prefix = tsconf.tun_prefix;
            state_->vnet_header = tsconf.vnet_header;
            // If the options gave no MTU, capture's 0 became 1500 above, and a state without one
            // takes that 1500 here.
            if (state_->mtu <= 0)
                state_->mtu = capture->mtu;
            if (holder_->persist_state(std::move(stream), state_)) {
                TUN_LOG_INFO("TunPersist: saving tun context:\n" << holder_->options());
            }
            holder_->add_destructor(setup_);
        }

        impl_.reset(new Tun(state_->iface_name, std::make_unique<TunWrapAsioStream>(holder_), true,
                            TunIO::Framing{state_->tun_prefix, state_->vnet_header,
                                           static_cast<uint16_t>(state_->mtu > 0 ? state_->mtu : 1500)},
                            parent_, config_->frame, config_->stats));
        if (state_->vnet_header) {
            TUN_LOG_INFO("TUN " << state_->iface_name << ": virtio-net header, checksum and TSO offload");
        } else {
            TUN_LOG_INFO("TUN " << state_->iface_name << ": plain packets, no offload");
        }
        if (config_->n_parallel > 0 && !halt_)
            impl_->start(config_->n_parallel);
        parent_.on_tun_connected();
    } catch (const std::exception& e) {
        if (holder_)
            holder_->close();
        // Teardown comes before the report, so a stop_session call from the parent's error handler
        // finds halt_ set and returns.
        stop_session();
        uint32_t code = 17;
        if (const auto* ec = dynamic_cast<const ExceptionCode*>(&e); ec && ec->code_defined())
            code = ec->code();
        parent_.on_tun_error(code, e.what(), true);
    }
}

void Client::stop_session() {
    if (halt_)
        return;
    halt_ = true;
    // The I/O is stopped while the holder still stands; once the last reference to the holder
    // goes, the system changes are reverted and the device closed.
    if (impl_)
        impl_->stop();
    holder_.reset();
}

}  // namespace TunMac
}  // namespace zvproxy
