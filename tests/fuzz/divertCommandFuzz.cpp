// The divert command socket's datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "daemon/divert/divertCommand.h"

// Aborts when an input of at least kSize bytes is refused, or when an accepted command does not
// build back to the same leading bytes; input beyond those is not compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto command = zvproxy::parseDivertCommand(std::span<const uint8_t>(data, size));
    if (!command) {
        if (size >= zvproxy::DivertCommand::kSize) {
            std::abort();
        }
        return 0;
    }
    const auto again = zvproxy::emitDivertCommand(*command);
    if (std::memcmp(again.data(), data, again.size()) != 0) {
        std::abort();
    }
    return 0;
}
