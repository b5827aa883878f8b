// DNS messages as the engine reads them from the system's queries and the resolvers' answers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/divert/dnsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    zvproxy::DnsParser parser;
    if (parser.checkHeader(datagram)) {
        const zvproxy::DnsMessage message = parser.parse(datagram);
        if (message.name.size() > zvproxy::DnsParser::kMaxNameLength) {
            __builtin_trap();
        }
    }
    return 0;
}
