/*
 * Chooses the packet input for a session kind, starts it, and passes packets and interface state
 * between it and the message target. Until init has made an input, written packets are dropped and
 * pieces are refused. Interface details are parsed into a record that is swapped in under a mutex,
 * from which getConnectInfo builds its answer for other threads.
 */
#include "daemon/client/inputManager.h"

#include <rapidjson/document.h>

#include "daemon/client/splitFlowInput.h"
#include "daemon/client/tunInput.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {

bool isTunKind(uint32_t kind) {
    return kind == 0 || kind == 3;
}
bool isSplitFlowKind(uint32_t kind) {
    return kind == 10 || kind == 11 || kind == 12 || kind == 15;
}

// The value must be an object, which parseTunInfo checks before calling. A missing or non-string
// member gives an empty string, and the explicit length keeps embedded null characters.
std::string memberText(const rapidjson::Value& root, const char* name) {
    auto it = root.FindMember(name);
    if (it == root.MemberEnd() || !it->value.IsString()) {
        return {};
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

InputManager::InputManager(uint32_t kind) : m_kind(kind) {}

std::shared_ptr<InputBase> InputManager::makeInput(uint32_t kind,
                                                   const std::shared_ptr<boost::asio::io_context>& io) {
    // A set factory replaces both real inputs. Without one, init has already rejected other kinds,
    // so whatever is not a TUN kind here is a split-flow kind.
    if (m_factory) {
        return m_factory(*this, kind, io);
    }
    if (isTunKind(kind)) {
        return std::make_shared<TunInput>(this, io);
    }
    // The socket is taken at this moment, so setSplitFlowSocket has to come before init.
    return std::make_shared<SplitFlowInput>(this, m_splitFlowSocket);
}

bool InputManager::init(const std::shared_ptr<boost::asio::io_context>& io) {
    if (!isTunKind(m_kind) && !isSplitFlowKind(m_kind)) {
        // Kinds 1, 2 and 7 are known to have no input, so they return false without an error in
        // the log; kind 5, for example, is logged.
        if (m_kind != 1 && m_kind != 2 && m_kind != 7) {
            PLOG_ERROR("unknow mode type:%d", static_cast<int>(m_kind));
        }
        return false;
    }
    m_input = makeInput(m_kind, io);
    // An input whose init fails stays in m_input, so stop still reaches it.
    if (m_input && m_input->init(m_kind == 3)) {
        return true;
    }
    PLOG_ERROR(isTunKind(m_kind) ? "TunInput initial failed" : "SplitFlowInput initial failed");
    return false;
}

void InputManager::stop() {
    if (m_input) {
        m_input->stop();
    }
    // Releases whatever the callback captured; routeForPacket answers "local" from here on.
    m_packetCallback = nullptr;
}

std::string InputManager::routeForPacket(const uint8_t* packet, uint32_t length) const {
    return m_packetCallback ? m_packetCallback(packet, length) : std::string("local");
}

void InputManager::writePacket(BufferPtr& packet) {
    if (m_input) {
        m_input->write(packet);
    }
}

bool InputManager::writePacketPieces(const PacketPieces& packet) {
    return m_input && m_input->writePieces(packet);
}

void InputManager::parseTunInfo(BufferPtr& info) {
    if (info && (m_kind == 0 || m_kind == 10)) {
        auto record = std::make_shared<ConnectInfo>();
        const ClientConfigure* settings = ClientConfigure::instance();
        record->serverAddress = settings->serverAddress;
        record->port = std::to_string(settings->connectedServerPort);
        const char* text = reinterpret_cast<const char*>(info->c_data());
        size_t size = info->size();
        // The JSON parser would reject a leading UTF-8 byte order mark, so it is stepped over: 20
        // bytes with the mark are parsed as 17. The buffer itself is unchanged when posted below.
        if (size >= 3 && std::string_view(text, 3) == "\xEF\xBB\xBF") {
            text += 3;
            size -= 3;
        }
        rapidjson::Document document;
        document.Parse(text, size);
        // Text that does not parse leaves the interface fields empty, but the record still
        // replaces the previous one.
        if (!document.HasParseError() && document.IsObject()) {
            record->vip4 = memberText(document, "vip4");
            record->vgw4 = memberText(document, "vgw4");
            record->vip6 = memberText(document, "vip6");
            record->vgw6 = memberText(document, "vgw6");
            record->tunName = memberText(document, "tunName");
            record->tunIndex = memberText(document, "tunIndex");
            record->tunGuid = memberText(document, "tunGuid");
        }
        // The record is complete before it is published and is not changed later. The lock ends
        // with this block, so a receiver of the message below can call getConnectInfo without
        // deadlock.
        std::lock_guard<std::mutex> lock(m_infoMutex);
        m_connectInfo = record;
    }
    postTunMessage(TUN_CONNECTED, info);
}

void InputManager::reportTunError(BufferPtr& error) {
    postTunMessage(TUN_ERROR, error);
}

ConnectInfo InputManager::getConnectInfo() const {
    ConnectInfo info;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        if (m_connectInfo) {
            info = *m_connectInfo;
        }
    }
    // For kind 10 this overlays the parsed record: vip4, vgw4, tunName and tunIndex are replaced,
    // while vip6, vgw6 and tunGuid survive. Kind 0 returns the record alone, or a default one
    // before the first parseTunInfo.
    if (m_kind == 1 || m_kind == 2 || m_kind == 3 || m_kind == 7 || m_kind == 10) {
        // These kinds have no interface of their own to describe; the values
        // stand for the loopback data plane.
        const ClientConfigure* settings = ClientConfigure::instance();
        info.vgw4 = "10.10.10.1";
        info.vip4 = "10.10.10.2";
        info.tunName = "RPC";
        info.serverAddress = settings->serverAddress;
        info.mode = static_cast<int32_t>(settings->mode);
        info.tunIndex = "-1";
        info.port = std::to_string(settings->connectedServerPort);
    }
    return info;
}

}  // namespace zvproxy
