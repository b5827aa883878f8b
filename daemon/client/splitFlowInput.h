/*
 * Declares an input that moves packets through a UDP socket it shares with its creator, behind the
 * init, stop and write calls of InputBase.
 */
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "daemon/client/inputBase.h"

namespace zvproxy {

class InputManager;

// The packet input over one connected UDP socket: a datagram is a packet.
class SplitFlowInput : public InputBase, public std::enable_shared_from_this<SplitFlowInput> {
  public:
    SplitFlowInput(InputManager* owner, const std::shared_ptr<boost::asio::ip::udp::socket>& socket);
    ~SplitFlowInput() override = default;

    bool init(bool wfp) override;
    void stop() override;
    void write(BufferPtr packet) override;

  private:
    void startRead(BufferPtr& buffer);
    void onRead(BufferPtr buffer, const boost::system::error_code& error, size_t bytes);

    // A raw pointer does not keep the manager alive, so it must outlive its use here.
    InputManager* m_owner;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
};

}  // namespace zvproxy
