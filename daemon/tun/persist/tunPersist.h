#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "daemon/common/rc.h"
#include "daemon/tun/action.h"
#include "daemon/tun/client/tunBuilderCapture.h"
#include "daemon/tun/client/tunProp.h"
#include "daemon/tun/options.h"

namespace zvproxy {

using TunStream = boost::asio::posix::stream_descriptor;

// Owns the device stream; closing it closes the descriptor, which removes the
// interface.
class ScopedAsioStream {
  public:
    ScopedAsioStream() = default;
    ScopedAsioStream(const ScopedAsioStream&) = delete;
    ScopedAsioStream& operator=(const ScopedAsioStream&) = delete;
    ~ScopedAsioStream();

    bool close();
    void reset(std::unique_ptr<TunStream> s);
    void replace(std::unique_ptr<TunStream> s);
    std::unique_ptr<TunStream> release();

    TunStream* get() const { return stream_.get(); }
    bool defined() const { return static_cast<bool>(stream_); }

  private:
    std::unique_ptr<TunStream> stream_;
};

// Holds the device stream together with the object that undoes the system
// changes made around it, so that dropping the holder first reverts and then
// closes. Device reuse across sessions (persistence) is not used by this
// system: the holder is always the short-term one.
class TunPersist : public RC<thread_unsafe_refcount> {
  public:
    using Ptr = RCPtr<TunPersist>;

    explicit TunPersist(bool retain = false) : retain_(retain) {}
    ~TunPersist() override;

    bool use_persisted(const IP::Addr& server_addr, const TunProp::Settings& settings, const OptionList& opt);
    bool persist_state(std::unique_ptr<TunStream> stream, const TunProp::State::Ptr& state);
    void add_destructor(const DestructorBase::Ptr& destructor);
    void close_destructor();
    void close();

    TunStream* stream() const { return stream_.get(); }
    const TunProp::State::Ptr& state() const { return saved_state_; }
    const std::string& options() const { return saved_options_; }

  private:
    bool retain_;
    DestructorBase::Ptr destructor_;
    ScopedAsioStream stream_;
    bool persistence_ = false;
    TunProp::State::Ptr saved_state_;
    std::string saved_options_;
    std::shared_ptr<TunBuilderCapture> compare_;
    bool reuse_ = false;
};

// The stream that the packet engine uses: goes through a holder reference.
class TunWrapAsioStream {
  public:
    explicit TunWrapAsioStream(const TunPersist::Ptr& holder) : holder_(holder) {}
    TunStream* stream() const { return holder_ ? holder_->stream() : nullptr; }
    void cancel();
    void close();
    void release() { holder_.reset(); }

  private:
    TunPersist::Ptr holder_;
};

}  // namespace zvproxy
