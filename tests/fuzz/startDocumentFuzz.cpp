// The start document as the engine takes it from the helper socket: checked, then read into the settings.

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/client/configCheck.h"
#include "daemon/client/socks5Client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (zvproxy::checkStartConfig(text)) {
        zvproxy::socks5Client::parseStartConfig(text);
    }
    (void)zvproxy::checkMultiLinkConfig(text);
    (void)zvproxy::checkRpcConfig(text);
    (void)zvproxy::checkRedirectConfig(text);
    return 0;
}
