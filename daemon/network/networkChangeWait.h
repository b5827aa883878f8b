#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>

#include "platform/netlink/networkChange.h"

namespace zvproxy {

// Waits on the engine's io_context for the kernel's network notices and
// tells its owner of every batch that touched what the engine's path
// depends on: a link, an IPv4 address, an IPv4 route outside the local table
// (which follows the addresses, whose own notices count already), or lost
// notices. Runs on the io_context thread.
class NetworkChangeWait {
  public:
    NetworkChangeWait() = default;
    ~NetworkChangeWait() { stop(); }
    NetworkChangeWait(const NetworkChangeWait&) = delete;
    NetworkChangeWait& operator=(const NetworkChangeWait&) = delete;

    // Waits on source, or on the kernel's notices (rtnetlink, opened in the
    // namespace of the calling thread) when it is null; changed runs for each
    // batch that counts. False, with the reason logged after `what`, when no
    // notices can be had. The caller's changed must not outlive it: stop
    // (or the destructor) ends the wait.
    bool start(boost::asio::io_context& io, std::shared_ptr<NetworkChangeSource> source, const char* what,
               std::function<void()> changed);
    void stop();
    bool waiting() const { return m_wait != nullptr; }

    static bool relevant(const NetworkChange& change);

  private:
    void waitOnce();

    std::shared_ptr<NetworkChangeSource> m_source;
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_wait;
    std::function<void()> m_changed;
    // Expires with the wait, so that a completion after stop does nothing.
    std::shared_ptr<bool> m_alive;
};

}  // namespace zvproxy
