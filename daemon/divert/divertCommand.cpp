/*
 * Converts between the 8-byte command datagram and DivertCommand. parseDivertCommand and
 * emitDivertCommand mirror each other: the address is swapped between network and host order,
 * while the type is copied unchanged.
 */
#include "daemon/divert/divertCommand.h"

#include <arpa/inet.h>

#include <cstring>

namespace zvproxy {

std::optional<DivertCommand> parseDivertCommand(std::span<const uint8_t> datagram) {
    if (datagram.size() < DivertCommand::kSize) {
        return std::nullopt;
    }
    DivertCommand command;
    uint32_t networkAddress = 0;
    // memcpy works at any alignment, which a cast of the datagram pointer would not.
    std::memcpy(&command.type, datagram.data(), 4);
    std::memcpy(&networkAddress, datagram.data() + 4, 4);
    command.address = ntohl(networkAddress);
    return command;
}

std::array<uint8_t, DivertCommand::kSize> emitDivertCommand(const DivertCommand& command) {
    std::array<uint8_t, DivertCommand::kSize> out{};
    const uint32_t networkAddress = htonl(command.address);
    std::memcpy(out.data(), &command.type, 4);
    std::memcpy(out.data() + 4, &networkAddress, 4);
    return out;
}

}  // namespace zvproxy
