/*
 * Formats IPv4 addresses, lowers ASCII text and draws random integers, keeping no state between
 * calls.
 */
#include "daemon/common/stringHelpers.h"

#include <cstdio>
#include <random>

namespace zvproxy {

std::string ipToDottedString(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

std::string toLowerCase(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

int32_t randomInt() {
    std::random_device device("/dev/urandom");
    // Built anew on each call, so threads share no generator.
    std::mt19937 generator(device());
    return static_cast<int32_t>(generator());
}

}  // namespace zvproxy
