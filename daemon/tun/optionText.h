#pragma once

#include <string>

namespace zvproxy {

// The option text that describes the TUN device: DNS server, gateway, local
// address and netmask, the routes covering the IPv4 space, and the device name
// when one is configured. Every value is checked before it is written, so that
// a comma, quote or blank in a configured value can never add a directive:
// addresses must be dotted IPv4 text, the name letters, digits, '.', '_' or '-'.
// Throws option_error naming the bad value.
std::string build_tun_option_text(const std::string& dns, const std::string& gateway,
                                  const std::string& local, const std::string& netmask,
                                  const std::string& device_name = "");

}  // namespace zvproxy
