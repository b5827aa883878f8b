#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/session/streamOutput.h"

namespace zvproxy {

// The output of a TCP flow that goes straight to its destination: one TCP
// socket, bound to `localaddress` (unless the flow goes to the HTTP service)
// and handed to the socket-protect hook, so it leaves by the physical
// interface. The stream's reads and writes are StreamOutput's; it has no
// opening of its own.
//
//   auto out = std::make_shared<LocalTcp>(destination);
//   out->connect(io, destination);   // may throw system_error
class LocalTcp : public StreamOutput {
  public:
    explicit LocalTcp(const EndPointAdapter& destination);

    void connect(boost::asio::io_context& io, const EndPointAdapter& destination);

  private:
    // A flow to the HTTP service gives its local port back when it ends.
    void onReadEnd() override;
};

}  // namespace zvproxy
