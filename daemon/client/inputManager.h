#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/client/connectInfo.h"
#include "daemon/client/inputBase.h"
#include "daemon/common/messagePost.h"

namespace zvproxy {

class TunBuilderBase;

// Owns the packet input of the data plane and carries packets between it and
// the Intermediary. Engine thread only, except getConnectInfo.
class InputManager : public MessagePost {
  public:
    using PacketCallback = std::function<std::string(const uint8_t*, uint32_t)>;
    // Makes the input of a kind; an empty result means the kind has none.
    using InputFactory = std::function<std::shared_ptr<InputBase>(
        InputManager&, uint32_t kind, const std::shared_ptr<boost::asio::io_context>&)>;

    explicit InputManager(uint32_t kind);
    virtual ~InputManager() = default;

    uint32_t kind() const { return m_kind; }

    bool init(const std::shared_ptr<boost::asio::io_context>& io);
    void stop();

    void setTunBuilder(TunBuilderBase* builder) { m_tunBuilder = builder; }
    TunBuilderBase* tunBuilder() const { return m_tunBuilder; }
    void setSplitFlowSocket(const std::shared_ptr<boost::asio::ip::udp::socket>& socket) {
        m_splitFlowSocket = socket;
    }
    void setPacketCallback(const PacketCallback& callback) { m_packetCallback = callback; }
    // Replaces the inputs that init makes (tests hand in their own).
    void setInputFactory(const InputFactory& factory) { m_factory = factory; }

    std::string routeForPacket(const uint8_t* packet, uint32_t length) const;
    // Posts PACKET_FROM_INPUT (a packet read from the input) to the target.
    void postPacket(BufferPtr& packet) { postPacketFromInput(packet); }
    void writePacket(BufferPtr& packet);
    // False, with nothing done, when the input takes no packets in pieces.
    bool writePacketPieces(const PacketPieces& packet);
    // The packet path's binding (Intermediary::bindPacketPath), once the input is up: the input's packets
    // go to the entry (empty: posted again), and the data plane may write to the input's device writer.
    void bindPacketEntry(const std::shared_ptr<PacketEntry>& entry) {
        if (m_input) {
            m_input->bindPacketEntry(entry);
        }
    }
    std::shared_ptr<PacketWriter> packetWriter() const { return m_input ? m_input->packetWriter() : nullptr; }
    void parseTunInfo(BufferPtr& info);
    void reportTunError(BufferPtr& error);

    // Safe from any thread.
    ConnectInfo getConnectInfo() const;

    const std::shared_ptr<InputBase>& input() const { return m_input; }

  private:
    std::shared_ptr<InputBase> makeInput(uint32_t kind, const std::shared_ptr<boost::asio::io_context>& io);

    TunBuilderBase* m_tunBuilder = nullptr;
    std::shared_ptr<InputBase> m_input;
    std::shared_ptr<ConnectInfo> m_connectInfo;
    std::shared_ptr<boost::asio::ip::udp::socket> m_splitFlowSocket;
    uint32_t m_kind;
    PacketCallback m_packetCallback;
    InputFactory m_factory;
    mutable std::mutex m_infoMutex;
};

}  // namespace zvproxy
