/*
 * Keeps a tunnel stream, its state and its undo object across reconnects, so that an unchanged
 * configuration can go on using the same device. use_persisted() decides on reuse by comparing
 * option descriptions, and persist_state() must follow it, since it acts on the reuse_ and
 * compare_ left there. The retain_ flag decides whether descriptors are given up unclosed or
 * closed.
 */
#include "daemon/tun/persist/tunPersist.h"

#include "daemon/tun/tunLog.h"

namespace zvproxy {

ScopedAsioStream::~ScopedAsioStream() {
    TUN_LOG_DEBUG("**** SAS DESTRUCTOR");
    close();
}

bool ScopedAsioStream::close() {
    if (stream_) {
        TUN_LOG_DEBUG("**** SAS CLOSE obj=" << static_cast<const void*>(stream_.get()));
        boost::system::error_code ec;
        stream_->close(ec);
        stream_.reset();
    }
    return true;
}

void ScopedAsioStream::reset(std::unique_ptr<TunStream> s) {
    close();
    stream_ = std::move(s);
    TUN_LOG_DEBUG("**** SAS RESET=" << static_cast<const void*>(stream_.get()));
}

void ScopedAsioStream::replace(std::unique_ptr<TunStream> s) {
    TUN_LOG_DEBUG("**** SAS REPLACE " << static_cast<const void*>(stream_.get()) << " -> "
                                      << static_cast<const void*>(s.get()));
    // The old stream is given up unclosed, as its owner asked.
    if (stream_)
        (void)stream_->release();
    stream_ = std::move(s);
}

std::unique_ptr<TunStream> ScopedAsioStream::release() {
    TUN_LOG_DEBUG("**** SAS RELEASE=" << static_cast<const void*>(stream_.get()));
    return std::move(stream_);
}

TunPersist::~TunPersist() {
    saved_state_.reset();
    saved_options_.clear();
    compare_.reset();
    close();
}

bool TunPersist::use_persisted(const IP::Addr& server_addr, const TunProp::Settings& settings,
                               const OptionList& opt) {
    if (persistence_) {
        // The options are applied to a scratch capture only, to obtain a description to compare.
        // If they cannot be applied there is nothing to compare, and reuse is ruled out.
        compare_ = std::make_shared<TunBuilderCapture>();
        try {
            TunProp::apply_options(*compare_, nullptr, nullptr, server_addr, settings, opt, true);
        } catch (const std::exception&) {
            compare_.reset();
        }
    }
    reuse_ =
        stream_.defined() && compare_ && !saved_options_.empty() && saved_options_ == compare_->describe();
    return reuse_;
}

bool TunPersist::persist_state(std::unique_ptr<TunStream> stream, const TunProp::State::Ptr& state) {
    // On reuse the stream already held stays in place and the one passed in is not stored.
    if (!(persistence_ && reuse_)) {
        if (retain_) {
            stream_.replace(std::move(stream));
        } else {
            stream_.reset(std::move(stream));
        }
    }
    // True is returned only when a new state was saved, not when an old one is reused.
    if (persistence_ && compare_ && !reuse_) {
        saved_state_ = state;
        saved_options_ = compare_->describe();
        return true;
    }
    return false;
}

void TunPersist::add_destructor(const DestructorBase::Ptr& destructor) {
    // The previous set-up is undone before its successor is stored.
    close_destructor();
    destructor_ = destructor;
}

void TunPersist::close_destructor() {
    if (!destructor_)
        return;
    // Caught and logged because close() also runs from the destructor, where an escaping exception
    // would end the process.
    try {
        std::ostringstream os;
        destructor_->destroy(os);
        TUN_LOG_INFO(os.str());
        destructor_.reset();
    } catch (const std::exception& e) {
        TUN_LOG_ERROR("TunWrap destructor exception: " << e.what());
    }
}

void TunPersist::close() {
    saved_state_.reset();
    saved_options_.clear();
    if (retain_) {
        auto s = stream_.release();
        if (s)
            (void)s->release();
    } else {
        // The set-up is undone while the stream is still open, because a non-persistent TUN
        // interface vanishes with its last descriptor.
        close_destructor();
        stream_.close();
    }
}

void TunWrapAsioStream::cancel() {
    // Does nothing when no stream is held; the error code is dropped on purpose, as cancelling is
    // best effort.
    if (TunStream* s = stream()) {
        boost::system::error_code ec;
        s->cancel(ec);
    }
}

void TunWrapAsioStream::close() {
    if (TunStream* s = stream()) {
        boost::system::error_code ec;
        s->close(ec);
    }
}

}  // namespace zvproxy
