/*
 * Turns text into IPv4 and IPv6 addresses, netmasks, routes and ports, and addresses back into
 * text, bytes or Boost.Asio values. Boost.Asio parses the addresses through its error-code
 * overloads, so a failure becomes one of this code's own exceptions, with the title and the text
 * in its message. IP::Addr switches on its version to reach the IPv4 or IPv6 class. AddrMaskPair
 * and RouteType cut their text with splitByChar, then pass the parts to IP::Addr and
 * parse_unsigned_or_throw.
 */
#include "daemon/tun/ipAddr.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>

namespace zvproxy {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there
// are not one (RFC 3629: no overlongs, no surrogates, nothing above U+10FFFF).
size_t utf8_seq_len(std::string_view text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t c = b(i);
    size_t n;
    // These bounds apply to the second byte alone. Some lead bytes narrow them: after E0 it must
    // be at least A0, or the sequence would be an overlong form, and after ED at most 9F, or it
    // would encode a surrogate.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // Checked before any following byte is read, so a sequence cut off by the end of the text is
    // refused without reading past it.
    if (i + n > text.size())
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    }
    return n;
}

std::string parse_failure_text(const std::string& title, const char* label, const std::string& text,
                               const std::string& reason) {
    std::string s = "error parsing";
    if (!title.empty())
        s += " " + title;
    s += " IP";
    s += label;
    s += " address '";
    s += text;
    s += "' : ";
    s += reason;
    return s;
}

std::string ec_text(const boost::system::error_code& ec) {
    return ec.message();
}

}  // namespace

// The low 30 bits of the second argument limit the number of characters and the top two bits are
// flags. A limit of 0 means no limit. With a limit of 3, "abcde" becomes "abc...", so the result
// can be longer than the limit by the three dots.
std::string printable_text(std::string_view text, uint32_t limit_and_flags) {
    const uint32_t limit = limit_and_flags & Printable::LIMIT_MASK;
    std::string out;
    out.reserve(text.size());
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        if (limit && count >= limit) {
            out += "...";
            break;
        }
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c >= 32 && c != 127 && c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t n = (c >= 0x80 ? utf8_seq_len(text, i) : 0); n) {
            // A valid multi-byte character is copied whole and counts once, so the limit can't cut
            // it in half.
            out.append(text.substr(i, n));
            i += n;
        } else {
            if (c == '\t' || c == '\n' || c == '\r') {
                out += (limit_and_flags & Printable::KEEP_CONTROL) ? static_cast<char>(c) : ' ';
            } else if (!(limit_and_flags & Printable::DROP_BAD)) {
                out += '?';
            }
            // A bad byte moves the scan on by one byte, not by the length its lead byte promised,
            // so valid text right after it is still found.
            ++i;
        }
        // Counts steps through the input, so a byte left out by DROP_BAD still uses up one unit of
        // the limit.
        ++count;
    }
    return out;
}

// Steps as printable_text does: a well-formed sequence counts as one character and a bad byte as
// one by itself.
size_t utf8_char_count(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        const size_t n = c >= 0x80 ? utf8_seq_len(text, i) : 0;
        i += n ? n : 1;
    }
    return count;
}

// Once max_splits cuts are made, further delimiters stay in the last piece: "a/b/c" with a limit
// of 1 gives "a" and "b/c". The result has at least one element, since empty text gives one empty
// string, so callers may read element 0 unchecked. Neighbouring or trailing delimiters give empty
// pieces.
std::vector<std::string> splitByChar(std::string_view text, char delim, uint32_t max_splits) {
    std::vector<std::string> out;
    std::string cur;
    uint32_t splits = 0;
    for (char c : text) {
        if (c == delim && splits < max_splits) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is built.
            cur.clear();
            ++splits;
        } else {
            cur += c;
        }
    }
    out.push_back(std::move(cur));
    return out;
}

uint32_t parse_unsigned_or_throw(std::string_view text, const std::string& title) {
    // Ten digits are enough for 4294967295, and ten nines still fit easily in the 64-bit sum, so
    // the range test after the loop sees the true value. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10)
        throw number_parse_exception(title);
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw number_parse_exception(title);
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Refuse what does not fit instead of wrapping: a wrapped prefix length
    // could otherwise pass a range check.
    if (v > 0xFFFFFFFFull)
        throw number_parse_exception(title);
    return static_cast<uint32_t>(v);
}

// ---- IPv4

uint32_t IPv4::Addr::parse(const std::string& text, const std::string& title) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v4(text, ec);
    if (ec)
        throw ipv4_exception(parse_failure_text(title, "v4", text, ec_text(ec)));
    return a.to_uint();
}

uint32_t IPv4::Addr::netmask_from_prefix_len(uint32_t prefix_len) {
    if (prefix_len > 32)
        throw ipv4_exception("bad prefix len");
    // Without this case the shift below would be by 32 bits, which is undefined for a 32-bit
    // value. For a length of 24 the shift is by 8 and gives 0xFFFFFF00.
    if (prefix_len == 0)
        return 0;
    return ~uint32_t{0} << (32 - prefix_len);
}

// Finds the length whose mask equals the given one and throws when there is none, so it also
// serves as the test that the one bits are contiguous. 0 and all ones are answered first because
// the search covers neither.
uint32_t IPv4::Addr::prefix_len(uint32_t netmask) {
    if (netmask == ~uint32_t{0})
        return 32;
    if (netmask == 0)
        return 0;
    // Binary search over the candidate lengths 1..31.
    uint32_t lo = 1, hi = 31;
    for (int step = 0; step < 5 && lo <= hi; ++step) {
        const uint32_t mid = (lo + hi) / 2;
        const uint32_t cand = netmask_from_prefix_len(mid);
        if (netmask == cand)
            return mid;
        if (netmask > cand) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    throw ipv4_exception("malformed netmask");
}

std::string IPv4::Addr::to_string() const {
    return boost::asio::ip::address_v4(value_).to_string();
}

// ---- IPv6

IPv6::Addr IPv6::Addr::from_bytes(const std::array<uint8_t, 16>& b, uint32_t scope_id) {
    Addr a;
    for (int w = 0; w < 4; ++w) {
        // Bytes come in network order and words are stored least significant first, so word 3
        // takes bytes 0 to 3 and word 0 takes bytes 12 to 15. to_bytes must use the same mapping.
        const int base = (3 - w) * 4;
        a.w_[w] = (uint32_t{b[base]} << 24) | (uint32_t{b[base + 1]} << 16) | (uint32_t{b[base + 2]} << 8) |
                  uint32_t{b[base + 3]};
    }
    a.scope_id_ = scope_id;
    return a;
}

std::array<uint8_t, 16> IPv6::Addr::to_bytes() const {
    std::array<uint8_t, 16> b{};
    for (int w = 0; w < 4; ++w) {
        const int base = (3 - w) * 4;
        b[base] = static_cast<uint8_t>(w_[w] >> 24);
        b[base + 1] = static_cast<uint8_t>(w_[w] >> 16);
        b[base + 2] = static_cast<uint8_t>(w_[w] >> 8);
        b[base + 3] = static_cast<uint8_t>(w_[w]);
    }
    return b;
}

IPv6::Addr IPv6::Addr::parse(const std::string& text, const std::string& title) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v6(text, ec);
    if (ec)
        throw ipv6_exception(parse_failure_text(title, "v6", text, ec_text(ec)));
    return from_bytes(a.to_bytes(), static_cast<uint32_t>(a.scope_id()));
}

IPv6::Addr IPv6::Addr::netmask_from_prefix_len(uint32_t prefix_len) {
    if (prefix_len > 128)
        throw ipv6_exception("bad prefix len");
    Addr m;
    for (int w = 3; w >= 0; --w) {
        // Hands out up to 32 bits per word from the most significant word down. A length of 48
        // gives word 3 all ones, word 2 0xFFFF0000 and the rest 0. A word with no bits is set to 0
        // directly to avoid a shift by 32.
        const uint32_t bits = prefix_len >= 32 ? 32 : prefix_len;
        m.w_[w] = bits == 0 ? 0 : (~uint32_t{0} << (32 - bits));
        prefix_len -= bits;
    }
    return m;
}

uint32_t IPv6::Addr::prefix_len(const Addr& m) {
    int w = 3;
    // Skips full words from the top and stops at word 0 at the latest, so an all-ones mask gives
    // 96 + 32 = 128. For a 64-bit mask it stops at word 1, which is 0, and the result is 64 + 0.
    while (w > 0 && m.w_[w] == ~uint32_t{0})
        --w;
    // Words below the one where the ones end must be 0, or the mask has a hole.
    for (int k = w - 1; k >= 0; --k) {
        if (m.w_[k] != 0)
            throw ipv6_exception("malformed netmask");
    }
    try {
        return static_cast<uint32_t>(3 - w) * 32 + IPv4::Addr::prefix_len(m.w_[w]);
    } catch (const IPv4::ipv4_exception&) {
        // The IPv4 helper does the work inside one word; its exception is replaced so that callers
        // see the IPv6 type.
        throw ipv6_exception("malformed netmask");
    }
}

IPv6::Addr IPv6::Addr::operator&(const Addr& o) const {
    Addr r;
    for (int i = 0; i < 4; ++i)
        r.w_[i] = w_[i] & o.w_[i];
    // The scope of the left operand is kept and that of the right one dropped, so put the address
    // on the left and the mask on the right.
    r.scope_id_ = scope_id_;
    return r;
}

std::string IPv6::Addr::to_string() const {
    return boost::asio::ip::address_v6(to_bytes(), scope_id_).to_string();
}

// ---- IP

IP::Addr IP::Addr::parse(const std::string& text, const std::string& title, Version required) {
    boost::system::error_code ec6;
    const auto a6 = boost::asio::ip::make_address_v6(text, ec6);
    Addr result;
    if (!ec6) {
        result = Addr(IPv6::Addr::from_bytes(a6.to_bytes(), static_cast<uint32_t>(a6.scope_id())));
    } else {
        boost::system::error_code ec4;
        const auto a4 = boost::asio::ip::make_address_v4(text, ec4);
        if (ec4)
            throw ip_exception(parse_failure_text(title, "", text, ec_text(ec4)));
        result = Addr(IPv4::Addr::from_uint32(a4.to_uint()));
    }
    // Text that parses but has the other version is refused here, with its own message; UNSPEC
    // accepts both versions.
    if (required != UNSPEC && result.ver_ != required) {
        std::string s = "error parsing";
        if (!title.empty())
            s += " " + title;
        s += " IP";
        s += required == V4 ? "v4" : "v6";
        s += " address '" + text + "' : wrong IP version";
        throw ip_exception(s);
    }
    return result;
}

IP::Addr IP::Addr::from_platform(const boost::asio::ip::address& a) {
    if (a.is_v4())
        return Addr(IPv4::Addr::from_uint32(a.to_v4().to_uint()));
    const auto v6 = a.to_v6();
    return Addr(IPv6::Addr::from_bytes(v6.to_bytes(), static_cast<uint32_t>(v6.scope_id())));
}

boost::asio::ip::address IP::Addr::to_platform() const {
    switch (ver_) {
        case V4:
            return boost::asio::ip::address_v4(v4_.to_uint32());
        case V6:
            return boost::asio::ip::address_v6(v6_.to_bytes(), v6_.scope_id());
        default:
            throw ip_exception("address unspecified");
    }
}

std::string IP::Addr::to_string() const {
    switch (ver_) {
        case V4:
            return v4_.to_string();
        case V6:
            return v6_.to_string();
        default:
            return "UNSPEC";
    }
}

uint32_t IP::Addr::prefix_len() const {
    switch (ver_) {
        case V4:
            return IPv4::Addr::prefix_len(v4_.to_uint32());
        case V6:
            return IPv6::Addr::prefix_len(v6_);
        default:
            throw ip_exception("address unspecified");
    }
}

IP::Addr IP::Addr::netmask_from_prefix_len(Version v, uint32_t prefix_len) {
    switch (v) {
        case V4:
            return Addr(IPv4::Addr::from_uint32(IPv4::Addr::netmask_from_prefix_len(prefix_len)));
        case V6:
            return Addr(IPv6::Addr::netmask_from_prefix_len(prefix_len));
        default:
            throw ip_exception("address unspecified");
    }
}

IP::Addr IP::Addr::all_ones(Version v) {
    switch (v) {
        case V4:
            return netmask_from_prefix_len(V4, 32);
        case V6:
            return netmask_from_prefix_len(V6, 128);
        default:
            throw ip_exception("address unspecified");
    }
}

// Two UNSPEC addresses pass this test, which is why bitwise_and still needs its default case.
void IP::Addr::require_same_version(const Addr& a, const Addr& b) {
    if (a.ver_ != b.ver_)
        throw ip_exception("version inconsistency");
}

IP::Addr IP::Addr::bitwise_and(const Addr& a, const Addr& b) {
    require_same_version(a, b);
    switch (a.ver_) {
        case V4:
            return Addr(IPv4::Addr::from_uint32(a.v4_.to_uint32() & b.v4_.to_uint32()));
        case V6:
            return Addr(a.v6_ & b.v6_);
        default:
            throw ip_exception("address unspecified");
    }
}

const IPv4::Addr& IP::Addr::as_ipv4() const {
    if (ver_ != V4)
        throw ip_exception("address is not IPv4");
    return v4_;
}

const IPv6::Addr& IP::Addr::as_ipv6() const {
    if (ver_ != V6)
        throw ip_exception("address is not IPv6");
    return v6_;
}

// Unlike most of the version switches here, this one has an answer for UNSPEC and doesn't throw.
bool IP::Addr::unspecified_or_zero() const {
    switch (ver_) {
        case V4:
            return v4_.to_uint32() == 0;
        case V6:
            return v6_.all_zero();
        default:
            return true;
    }
}

bool IP::Addr::operator==(const Addr& o) const {
    if (ver_ != o.ver_)
        return false;
    switch (ver_) {
        case V4:
            return v4_ == o.v4_;
        case V6:
            return v6_ == o.v6_;
        default:
            return true;
    }
}

// ---- AddrMaskPair

void IP::AddrMaskPair::StringPair::push_back(const std::string& s) {
    if (size_ >= 2)
        throw addr_pair_string_error();
    data_[size_++] = s;
}

IP::Addr::Version IP::AddrMaskPair::version() const {
    return addr.version() == netmask.version() ? addr.version() : Addr::UNSPEC;
}

IP::AddrMaskPair IP::AddrMaskPair::from_terms(const StringPair& terms, const std::string& title) {
    AddrMaskPair p;
    p.addr = Addr::parse(terms[0], title);
    if (terms.size() == 2 && !terms[1].empty()) {
        const std::string& t = terms[1];
        if (t.find_first_not_of("0123456789") == std::string::npos) {
            p.netmask =
                Addr::netmask_from_prefix_len(p.addr.version(), parse_unsigned_or_throw(t, "prefix length"));
        } else {
            p.netmask = Addr::parse(t);
        }
        (void)p.netmask.prefix_len();
    } else {
        p.netmask = Addr::all_ones(p.addr.version());
    }
    Addr::require_same_version(p.addr, p.netmask);
    return p;
}

namespace {
[[noreturn]] void throw_pair_error(const std::string& title, const std::string& text,
                                   const std::exception& e) {
    throw IP::AddrMaskPair::addr_pair_mask_parse_error("AddrMaskPair parse error '" + title + "': " + text +
                                                       " : " + e.what());
}
}  // namespace

IP::AddrMaskPair IP::AddrMaskPair::parse(const std::string& text, const std::string& title) {
    try {
        StringPair pair;
        for (auto& chunk : splitByChar(text, '/'))
            pair.push_back(chunk);
        return from_terms(pair, title);
    } catch (const std::exception& e) {
        throw_pair_error(title, text, e);
    }
}

IP::AddrMaskPair IP::AddrMaskPair::parse_pair(const std::string& a, const std::string& b,
                                              const std::string& title) {
    try {
        StringPair pair;
        // With b empty, a may carry its own mask as "address/mask"; otherwise a must be a bare
        // address, as it is not split.
        if (b.empty()) {
            for (auto& chunk : splitByChar(a, '/'))
                pair.push_back(chunk);
        } else {
            pair.push_back(a);
            pair.push_back(b);
        }
        return from_terms(pair, title);
    } catch (const std::exception& e) {
        throw_pair_error(title, a + "/" + b, e);
    }
}

template <>
IP::RouteType<IP::Addr> IP::RouteType<IP::Addr>::parse(const std::string& text, const std::string& title) {
    const auto terms = splitByChar(text, '/', 1);
    RouteType r;
    r.addr = Addr::parse(terms[0], title);
    if (terms.size() == 2) {
        r.prefix_length = parse_unsigned_or_throw(terms[1], "prefix length");
        const uint32_t max = r.addr.version() == Addr::V6 ? 128 : 32;
        if (r.prefix_length > max) {
            throw route_error((title.empty() ? std::string("route") : title) +
                              " : bad prefix length : " + text);
        }
    } else {
        r.prefix_length = r.addr.version() == Addr::V6 ? 128 : 32;
    }
    return r;
}

// ---- HostPort

void HostPort::check_port(const std::string& port, const std::string& title, unsigned int* value) {
    // The length and digit tests come before std::stoul, so it has nothing to throw on. Leading
    // zeros are fine within five characters: "00080" is port 80.
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long v = std::stoul(port);
        if (v >= 1 && v <= 65535) {
            if (value)
                *value = static_cast<unsigned int>(v);
            return;
        }
    }
    // The port is outside input, so its quotation is cut to 16 characters and control bytes are
    // replaced.
    throw host_port_error("bad " + title + " port number: " + printable_text(port, 16));
}

bool HostPort::split(const std::string& text, std::string& host, unsigned int& port) {
    const size_t colon = text.rfind(':');
    const size_t bracket = text.rfind(']');
    // The last colon separates the port, but not when it lies inside brackets: "[::1]" has no port
    // and is refused, while "[::1]:443" gives "::1" and 443.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return false;
    std::string h = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    if (h.empty() || h.size() > 256)
        return false;
    // Works on the host without its brackets. Characters outside this list, such as "%", "_" or a
    // space, make the split fail.
    for (char c : h) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == ':';
        if (!ok)
            return false;
    }
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(p);
    if (v < 1 || v > 65535)
        return false;
    // The outputs are written after the last test, so on false the caller's host and port keep
    // their old values.
    host = h;
    port = static_cast<unsigned int>(v);
    return true;
}

}  // namespace zvproxy
