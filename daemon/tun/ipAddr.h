/*
 * Declares the address types of the TUN code and the text helpers they share. IPv4::Addr and
 * IPv6::Addr hold plain values, and IP::Addr joins them with a version tag that decides which one
 * is in use. AddrMaskPair and RouteType build on IP::Addr: one keeps a netmask as an address, the
 * other a prefix length. Parsing reports bad input by exception, except HostPort::split, which
 * returns false. The exceptions made with ZV_EXCEPTION_TYPE here share the base Exception, so one
 * handler can catch them.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "daemon/tun/exception.h"

namespace zvproxy {

// Text helpers used to quote outside input safely in error messages.
namespace Printable {
// The limit and the flags share one word, so a limit must stay below 2^30. KEEP_CONTROL | 16 keeps
// line feeds and stops after 16 characters.
constexpr uint32_t LIMIT_MASK = (1u << 30) - 1;
constexpr uint32_t DROP_BAD = 1u << 30;      // drop bad bytes instead of writing "?"
constexpr uint32_t KEEP_CONTROL = 1u << 31;  // keep tab, line feed and carriage return
}  // namespace Printable

std::string printable_text(std::string_view text, uint32_t limit_and_flags = 0);
size_t utf8_char_count(std::string_view text);
// The default of ~0u allows 4294967295 cuts, so in practice the text is split at each delimiter.
std::vector<std::string> splitByChar(std::string_view text, char delim, uint32_t max_splits = ~0u);

// Digits only, no sign; wraps silently above 32 bits is refused here instead.
uint32_t parse_unsigned_or_throw(std::string_view text, const std::string& title);

namespace IPv4 {
ZV_EXCEPTION_TYPE(ipv4_exception, Exception);

class Addr {
  public:
    Addr() = default;
    static Addr from_uint32(uint32_t v) {
        Addr a;
        a.value_ = v;
        return a;
    }
    // Host-order value; the first number of the dotted text is the most significant byte.
    static uint32_t parse(const std::string& text, const std::string& title = "");
    static Addr from_string(const std::string& text, const std::string& title = "") {
        return from_uint32(parse(text, title));
    }
    static uint32_t netmask_from_prefix_len(uint32_t prefix_len);
    static uint32_t prefix_len(uint32_t netmask);

    uint32_t to_uint32() const { return value_; }
    std::string to_string() const;
    bool operator==(const Addr&) const = default;

  private:
    uint32_t value_ = 0;
};
}  // namespace IPv4

namespace IPv6 {
ZV_EXCEPTION_TYPE(ipv6_exception, Exception);

// 128 bits in four words plus a scope id. The scope id is part of equality, so the same address
// with two scopes compares unequal, but all_zero ignores it.
class Addr {
  public:
    Addr() = default;
    static Addr parse(const std::string& text, const std::string& title = "");
    static Addr from_bytes(const std::array<uint8_t, 16>& bytes, uint32_t scope_id = 0);
    static Addr netmask_from_prefix_len(uint32_t prefix_len);
    static uint32_t prefix_len(const Addr& netmask);

    std::array<uint8_t, 16> to_bytes() const;
    std::string to_string() const;
    uint32_t scope_id() const { return scope_id_; }
    void set_scope_id(uint32_t s) { scope_id_ = s; }
    bool all_zero() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
    Addr operator&(const Addr& o) const;
    bool operator==(const Addr&) const = default;

  private:
    // Least significant word first, each in host order, so masks compare numerically.
    std::array<uint32_t, 4> w_{};
    uint32_t scope_id_ = 0;
};
}  // namespace IPv6

namespace IP {
ZV_EXCEPTION_TYPE(ip_exception, Exception);

class Addr {
  public:
    enum Version { UNSPEC = 0, V4 = 1, V6 = 2 };

    Addr() = default;
    explicit Addr(const IPv4::Addr& a) : ver_(V4), v4_(a) {}
    explicit Addr(const IPv6::Addr& a) : ver_(V6), v6_(a) {}

    static Addr parse(const std::string& text, const std::string& title = "", Version required = UNSPEC);
    static Addr from_platform(const boost::asio::ip::address& a);
    static Addr netmask_from_prefix_len(Version v, uint32_t prefix_len);
    static Addr all_ones(Version v);
    // Throws when the versions differ and returns nothing otherwise.
    static void require_same_version(const Addr& a, const Addr& b);
    static Addr bitwise_and(const Addr& a, const Addr& b);

    boost::asio::ip::address to_platform() const;
    std::string to_string() const;
    uint32_t prefix_len() const;
    const IPv4::Addr& as_ipv4() const;
    const IPv6::Addr& as_ipv6() const;

    Version version() const { return ver_; }
    bool defined() const { return ver_ != UNSPEC; }
    bool is_ipv6() const { return ver_ == V6; }
    // True for UNSPEC and for an address whose bits are all 0.
    bool unspecified_or_zero() const;
    bool operator==(const Addr& o) const;

  private:
    Version ver_ = UNSPEC;
    IPv4::Addr v4_;
    IPv6::Addr v6_;
};

using AddrList = std::vector<Addr>;

// The members are public and can be set one by one, so the match between them is checked at
// parsing and not afterwards; version() answers UNSPEC when they disagree.
class AddrMaskPair {
  public:
    ZV_EXCEPTION_TYPE(addr_pair_mask_parse_error, Exception);

    // Holds up to two strings, the address and its mask. operator[] does not check its index: 0
    // and 1 are valid, and a slot not yet filled reads as an empty string.
    class StringPair {
      public:
        // Derives from std::exception directly, so a handler for Exception does not catch it.
        class addr_pair_string_error : public std::exception {
          public:
            const char* what() const noexcept override { return "addr_pair_string_error"; }
        };
        void push_back(const std::string& s);
        const std::string& operator[](size_t i) const { return data_[i]; }
        size_t size() const { return size_; }

      private:
        std::string data_[2];
        size_t size_ = 0;
    };

    static AddrMaskPair parse(const std::string& text, const std::string& title = "");
    static AddrMaskPair parse_pair(const std::string& a, const std::string& b, const std::string& title = "");
    static AddrMaskPair from_terms(const StringPair& terms, const std::string& title);

    Addr::Version version() const;
    Addr addr;
    Addr netmask;
};

template <typename ADDR>
class RouteType {
  public:
    ZV_EXCEPTION_TYPE(route_error, Exception);

    RouteType() = default;
    RouteType(const ADDR& a, uint32_t p) : addr(a), prefix_length(p) {}
    static RouteType parse(const std::string& text, const std::string& title = "");
    std::string to_string() const { return addr.to_string() + "/" + std::to_string(prefix_length); }
    bool operator==(const RouteType&) const = default;

    ADDR addr;
    uint32_t prefix_length = 0;
};

using Route = RouteType<Addr>;
}  // namespace IP

namespace HostPort {
ZV_EXCEPTION_TYPE(host_port_error, Exception);
// Returns normally for 1 to 65535 and throws host_port_error otherwise. A null value means the
// caller wants the check alone; on failure *value is left untouched.
void check_port(const std::string& port, const std::string& title, unsigned int* value = nullptr);
// Cuts "host:port" or "[v6]:port"; false when any rule fails.
bool split(const std::string& text, std::string& host, unsigned int& port);
}  // namespace HostPort

}  // namespace zvproxy
