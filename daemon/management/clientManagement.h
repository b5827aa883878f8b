#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/sessionInfoManager.h"
#include "daemon/proto/sessionInfo.pb.h"

namespace zvproxy {

class management {
  public:
    virtual ~management() = default;
};

// The session-list answer of the local management command.
class clientManagement : public management {
  public:
    // Largest datagram of one answer part. A table that does not fit is sent
    // as several SessionInfos messages, each a whole message on its own.
    static constexpr size_t kMaxDatagram = 32 * 1024;
    static constexpr uint8_t kEndMarker = 0xFF;

    static clientManagement& getInstance();

    // Every datagram of the answer, end marker included, over the current
    // table: at least one SessionInfos datagram (empty for an empty table).
    static std::vector<std::string> sessionListDatagrams(
        const std::list<std::shared_ptr<SessionInfo>>& records, size_t maxDatagram = kMaxDatagram);

    // Sends the answer with send (one call per datagram; false stops).
    void showClientSessionList(const std::function<bool(std::span<const uint8_t>)>& send);
    void showClientSessionList(const std::shared_ptr<boost::asio::ip::udp::socket>& socket,
                               const std::shared_ptr<boost::asio::ip::udp::endpoint>& requester);
    // On a datagram socket handle, to a requester's raw address.
    void showClientSessionList(int socket, const void* requester, uint32_t requesterLength);
};

// The engine's management socket: a Unix datagram socket in a root-only
// runtime directory (0700), the socket itself 0600, so that only root can
// send to it; a sender whose credentials are not root's is refused as well.
// Requests keep the loopback command format: a u32 command in host order and
// an optional text. Command 13 is answered here; every other command goes to
// the handler given at start. Empty, short or foreign datagrams are logged and
// dropped; the socket stays as it is.
class ManagementServer : public std::enable_shared_from_this<ManagementServer> {
  public:
    static constexpr uint32_t kSessionList = 13;
    using CommandHandler = std::function<void(uint32_t command, const std::string& payload)>;

    // The default runtime directory and socket file name.
    static std::string defaultRuntimeDir();
    static constexpr const char* kSocketName = "management.sock";

    ManagementServer(boost::asio::io_context& io, std::string runtimeDir, CommandHandler otherCommands);
    ~ManagementServer();

    // Creates the directory when missing, binds the socket and starts reading.
    // False (with a log line) when the socket cannot be made safely.
    bool start();
    void stop();
    std::string socketPath() const { return m_runtimeDir + "/" + kSocketName; }
    uint64_t refused() const { return m_refused; }

  private:
    void read();
    void onDatagram(size_t bytes, uint32_t senderUid, bool haveCredentials);

    boost::asio::io_context& m_io;
    std::string m_runtimeDir;
    CommandHandler m_otherCommands;
    std::unique_ptr<boost::asio::local::datagram_protocol::socket> m_socket;
    std::vector<uint8_t> m_sender;
    std::vector<uint8_t> m_buffer;
    uint64_t m_refused = 0;
    bool m_stopped = false;
};

}  // namespace zvproxy
