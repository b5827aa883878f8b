#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>

namespace zvproxy {

class Session;

// Hands a new relay or direct socket to the socket-protect hook of the
// settings, when one is set. A socket the hook refuses must not carry
// traffic: the refusal is raised as a system error (operation not permitted)
// for the owner to treat like any other failure of that socket.
void protectNewSocket(int fd, bool basicFlow);

// The `localaddress` setting as an address, or nothing when it is empty.
// A text that is no address raises a system error.
std::unique_ptr<boost::asio::ip::address> localBindAddress();

// Closes the flow's Session when it is still there. Never throws: this runs
// inside completion handlers, where an escaping exception would end the
// engine thread. `missing` is the log line for a Session that went away
// between the lock and the call.
void closeFlowSession(const std::weak_ptr<Session>& session, const char* missing);

}  // namespace zvproxy
