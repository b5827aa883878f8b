/*
 * Checks the configured addresses and device name, then writes them into a fixed comma-separated
 * directive text, the form that OptionList::parse_text splits. A bad value throws option_error
 * before any text is returned.
 */
#include "daemon/tun/optionText.h"

#include <cstdio>

#include "daemon/tun/ipAddr.h"

namespace zvproxy {

namespace {
const std::string& checked_ipv4(const std::string& text, const char* what) {
    try {
        (void)IPv4::Addr::parse(text, what);
    } catch (const std::exception& e) {
        throw option_error(std::string("bad ") + what + ": " + printable_text(text, 64));
    }
    return text;
}

const std::string& checked_name(const std::string& name) {
    // Linux interface names hold at most 15 characters plus the terminator.
    bool ok = !name.empty() && name.size() < 16;
    for (char c : name) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-');
    }
    if (!ok)
        throw option_error("bad device name: " + printable_text(name, 64));
    return name;
}
}  // namespace

std::string build_tun_option_text(const std::string& dns, const std::string& gateway,
                                  const std::string& local, const std::string& netmask,
                                  const std::string& device_name) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "dhcp-option DNS %s,route-gateway %s,topology subnet,ifconfig %s %s,peer-id 12014848,"
                  "route 6.6.6.6/32,route 1.0.0.0/8,route 2.0.0.0/7,route 4.0.0.0/6,route 8.0.0.0/5,"
                  "route 16.0.0.0/4,route 32.0.0.0/3,route 64.0.0.0/2,route 128.0.0.0/1",
                  checked_ipv4(dns, "dns server").c_str(), checked_ipv4(gateway, "gateway").c_str(),
                  checked_ipv4(local, "local address").c_str(), checked_ipv4(netmask, "netmask").c_str());
    std::string text = buf;
    if (!device_name.empty())
        text += ",dev " + checked_name(device_name);
    return text;
}

}  // namespace zvproxy
