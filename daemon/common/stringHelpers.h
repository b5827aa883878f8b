#pragma once

#include <cstdint>
#include <string>

namespace zvproxy {

// "a.b.c.d" of an IPv4 address given in host byte order.
std::string ipToDottedString(uint32_t address);

// Lowers ASCII A-Z in place (every other byte stays) and returns a copy.
std::string toLowerCase(std::string& text);

// One value from a freshly seeded generator; the whole 32-bit range, so
// values from 2^31 up come out negative.
int32_t randomInt();

}  // namespace zvproxy
