/*
 * Converts between a management datagram and a request: the first four bytes are copied as the
 * command, and whatever follows becomes the text, with no length field or terminator, so emitting
 * and parsing undo each other.
 */
#include "daemon/management/managementRequest.h"

#include <cstring>

namespace zvproxy {

std::optional<ManagementRequest> parseManagementRequest(std::span<const uint8_t> datagram) {
    if (datagram.size() < sizeof(uint32_t)) {
        return std::nullopt;
    }
    ManagementRequest request;
    std::memcpy(&request.command, datagram.data(), sizeof request.command);
    // Four bytes give an empty payload; seven give three characters, zero bytes included.
    request.payload.assign(reinterpret_cast<const char*>(datagram.data()) + sizeof request.command,
                           datagram.size() - sizeof request.command);
    return request;
}

std::vector<uint8_t> emitManagementRequest(const ManagementRequest& request) {
    std::vector<uint8_t> out(sizeof request.command + request.payload.size());
    std::memcpy(out.data(), &request.command, sizeof request.command);
    std::memcpy(out.data() + sizeof request.command, request.payload.data(), request.payload.size());
    return out;
}

}  // namespace zvproxy
