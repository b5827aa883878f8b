#pragma once

// The loopback command port of the acceleration network's services (the impairment hop, the relay
// node): one command per UDP datagram, answered with the handler's text. Bound to 127.0.0.1 only,
// so nothing outside the service's own namespace can drive it.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace zvtest {

class CommandPort {
  public:
    // handler(command) runs on io's thread with the datagram's text, line ends stripped.
    using Handler = std::function<std::string(const std::string&)>;

    CommandPort(boost::asio::io_context& io, uint16_t port, Handler handler)
        : m_socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port)),
          m_handler(std::move(handler)) {
        read();
    }
    uint16_t port() const { return m_socket.local_endpoint().port(); }

  private:
    void read() {
        m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_from, [this](auto error, size_t n) {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (!error) {
                std::string command(m_buffer.data(), n);
                while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
                    command.pop_back();
                }
                const std::string answer = m_handler(command) + "\n";
                boost::system::error_code ignored;
                m_socket.send_to(boost::asio::buffer(answer), m_from, 0, ignored);
            }
            read();
        });
    }

    boost::asio::ip::udp::socket m_socket;
    Handler m_handler;
    std::array<char, 512> m_buffer{};
    boost::asio::ip::udp::endpoint m_from;
};

}  // namespace zvtest
