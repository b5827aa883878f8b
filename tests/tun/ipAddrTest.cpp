/*
 * Checks address, netmask, route, port and text helpers by their results and by the exact wording
 * of their errors. Calls that must fail run through one helper that turns the exception into its
 * text, so refusals are compared as plain strings. Tables hold the cases that share one check, and
 * the failing input is streamed into the message so that a broken row can be found. The tests
 * share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "daemon/tun/ipAddr.h"

using namespace zvproxy;

namespace {
// Returns the text of the exception that f throws. When nothing is thrown it returns "<no error>",
// so a call that wrongly succeeds fails the caller's comparison instead of passing unnoticed. Only
// types derived from std::exception are caught.
std::string err_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}
// The system's own wording for EINVAL, so the expected texts don't depend on how the C library
// phrases it.
const std::string kEinval = std::strerror(EINVAL);
}  // namespace

TEST(IpAddr, ParsesBothFamilies) {
    const auto a = IP::Addr::parse("10.0.0.1");
    ASSERT_EQ(a.version(), IP::Addr::V4);
    // The number is in host order with the first octet on top: 10 * 2^24 + 1 = 0x0A000001.
    EXPECT_EQ(a.as_ipv4().to_uint32(), 0x0A000001u);
    EXPECT_EQ(IPv4::Addr::parse("10.0.0.1"), 0x0A000001u);
    // An IPv4-mapped address stays IPv6; it is not folded into the IPv4 address it carries.
    const auto m = IP::Addr::parse("::ffff:10.0.0.1");
    EXPECT_EQ(m.version(), IP::Addr::V6);
    EXPECT_EQ(IP::Addr::parse("2001:db8::1%7").as_ipv6().scope_id(), 7u);
    EXPECT_EQ(IP::Addr::parse("fe80::1%lo").as_ipv6().scope_id(), 1u);  // loopback is index 1
    // An interface name that doesn't exist gives scope 0 rather than a parse error.
    EXPECT_EQ(IP::Addr::parse("fe80::1%nosuchif0").as_ipv6().scope_id(), 0u);
    EXPECT_EQ(IP::Addr().to_string(), "UNSPEC");
    EXPECT_EQ(IP::Addr::parse("2001:db8::1%7").to_string(), "2001:db8::1%7");
}

TEST(IpAddr, ParseFailureTexts) {
    struct Case {
        std::string input;
    } cases[] = {{"10.0.0.1%en0"}, {" 10.0.0.1"}, {"1.2.3"}, {""}};
    for (const auto& c : cases) {
        // The input is quoted back unchanged, the leading blank and the empty string included.
        EXPECT_EQ(err_of([&] { IP::Addr::parse(c.input); }),
                  "ip_exception: error parsing IP address '" + c.input + "' : " + kEinval)
            << c.input;
    }
    EXPECT_EQ(err_of([] { IPv4::Addr::parse("1.2.3"); }),
              "ipv4_exception: error parsing IPv4 address '1.2.3' : " + kEinval);
    // The second argument is a label that goes into the message before the address type.
    EXPECT_EQ(err_of([] { IPv6::Addr::parse("zz", "gw"); }),
              "ipv6_exception: error parsing gw IPv6 address 'zz' : " + kEinval);
    // With a version demanded, a valid address of the other family is refused, and the message
    // names the family wanted, not the one found.
    EXPECT_EQ(err_of([] { IP::Addr::parse("::1", "", IP::Addr::V4); }),
              "ip_exception: error parsing IPv4 address '::1' : wrong IP version");
    EXPECT_EQ(err_of([] { IP::Addr::parse("10.0.0.1", "", IP::Addr::V6); }),
              "ip_exception: error parsing IPv6 address '10.0.0.1' : wrong IP version");
}

TEST(IpAddr, NetmaskAndPrefix) {
    // Lengths 0 and 32 are the edges: shifting a 32-bit word by its full width is undefined in
    // C++, so a mask built by shifting must treat one of them apart.
    EXPECT_EQ(IP::Addr::netmask_from_prefix_len(IP::Addr::V4, 0).to_string(), "0.0.0.0");
    EXPECT_EQ(IP::Addr::netmask_from_prefix_len(IP::Addr::V4, 32).to_string(), "255.255.255.255");
    EXPECT_EQ(IP::Addr::netmask_from_prefix_len(IP::Addr::V6, 64).to_string(), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(err_of([] { IP::Addr::netmask_from_prefix_len(IP::Addr::V4, 33); }),
              "ipv4_exception: bad prefix len");
    EXPECT_EQ(err_of([] { IP::Addr::netmask_from_prefix_len(IP::Addr::V6, 129); }),
              "ipv6_exception: bad prefix len");
    EXPECT_EQ(err_of([] { IP::Addr::netmask_from_prefix_len(IP::Addr::UNSPEC, 1); }),
              "ip_exception: address unspecified");

    struct Case {
        const char* mask;
        int prefix;  // -1: malformed
    } cases[] = {{"255.255.255.0", 24},
                 {"0.0.0.0", 0},
                 {"255.255.255.255", 32},
                 {"128.0.0.0", 1},
                 {"255.255.255.254", 31},
                 {"255.0.255.0", -1},
                 {"0.255.255.255", -1},
                 {"ffff:ffff:ffff:ffff::", 64},
                 {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
                 {"::", 0},
                 {"ffff::ffff", -1},
                 {"fffe::", 15}};
    for (const auto& c : cases) {
        const auto m = IP::Addr::parse(c.mask);
        if (c.prefix >= 0) {
            EXPECT_EQ(m.prefix_len(), static_cast<uint32_t>(c.prefix)) << c.mask;
        } else {
            // "<no error>" doesn't contain the fragment either, so a mask with a hole that is
            // accepted fails here.
            EXPECT_NE(err_of([&] { m.prefix_len(); }).find("malformed netmask"), std::string::npos) << c.mask;
        }
    }
    // Every IPv4 length round-trips.
    for (uint32_t n = 0; n <= 32; ++n)
        EXPECT_EQ(IP::Addr::netmask_from_prefix_len(IP::Addr::V4, n).prefix_len(), n);
}

// The part after the slash may be a length or a netmask, and an absent or empty one means a single
// host. 4294967328 is 2^32 + 32, which would pass as /32 if it wrapped, while "-1" is not all
// digits and is therefore read as an address.
TEST(IpAddr, AddrMaskPairTable) {
    struct Case {
        const char* text;
        const char* addr;
        const char* mask;  // null: must fail with the fragment below
        const char* error;
    } cases[] = {
        {"10.0.0.0/16", "10.0.0.0", "255.255.0.0", nullptr},
        {"10.0.0.0/255.255.0.0", "10.0.0.0", "255.255.0.0", nullptr},
        {"10.0.0.5", "10.0.0.5", "255.255.255.255", nullptr},
        {"10.0.0.5/", "10.0.0.5", "255.255.255.255", nullptr},
        {"2001:db8::/32", "2001:db8::", "ffff:ffff::", nullptr},
        {"10.0.0.0/255.0.255.0", nullptr, nullptr, "malformed netmask"},
        {"10.0.0.0/ffff::", nullptr, nullptr, "version inconsistency"},
        {"10.0.0.0/8/9", nullptr, nullptr, ": addr_pair_string_error"},
        {"10.0.0.0/33", nullptr, nullptr, "10.0.0.0/33 : ipv4_exception: bad prefix len"},
        {"10.0.0.0/4294967328", nullptr, nullptr, "number_parse_exception: prefix length"},
        {"10.0.0.0/-1", nullptr, nullptr, "error parsing IP address '-1'"},
    };
    for (const auto& c : cases) {
        if (c.mask) {
            const auto p = IP::AddrMaskPair::parse(c.text, "t");
            EXPECT_EQ(p.addr.to_string(), c.addr) << c.text;
            EXPECT_EQ(p.netmask.to_string(), c.mask) << c.text;
        } else {
            const auto e = err_of([&] { IP::AddrMaskPair::parse(c.text, "t"); });
            // rfind from position 0 matches only at the start, so the prefix with the caller's
            // label "t" must come first; the cause may stand anywhere after it.
            EXPECT_EQ(e.rfind("addr_pair_mask_parse_error: AddrMaskPair parse error 't': ", 0), 0u) << e;
            EXPECT_NE(e.find(c.error), std::string::npos) << c.text << " -> " << e;
        }
    }
    const auto p = IP::AddrMaskPair::parse_pair("10.1.0.0", "255.255.0.0", "ifconfig");
    EXPECT_EQ(p.netmask.prefix_len(), 16u);
    // Both sides are cut to 62 characters, which ends just after "x/ : ", so the wording of the
    // inner error is not compared.
    EXPECT_EQ(err_of([] { IP::AddrMaskPair::parse_pair("x", "", ""); }).substr(0, 62),
              std::string("addr_pair_mask_parse_error: AddrMaskPair parse error '': x/ : ip").substr(0, 62));
}

TEST(IpAddr, RouteParse) {
    EXPECT_EQ(IP::Route::parse("10.0.0.1").prefix_length, 32u);
    EXPECT_EQ(IP::Route::parse("::/0").prefix_length, 0u);
    EXPECT_EQ(IP::Route::parse("::1").prefix_length, 128u);
    EXPECT_EQ(err_of([] { IP::Route::parse("10.0.0.0/33"); }),
              "route_error: route : bad prefix length : 10.0.0.0/33");
    EXPECT_EQ(err_of([] { IP::Route::parse("::/129", "r6"); }),
              "route_error: r6 : bad prefix length : ::/129");
    // A route takes only a number after the slash, so "8/9" and an empty length fail as numbers,
    // whereas a number too large for the family is a route_error quoting the whole text.
    EXPECT_EQ(err_of([] { IP::Route::parse("10.0.0.0/8/9"); }), "number_parse_exception: prefix length");
    EXPECT_EQ(err_of([] { IP::Route::parse("10.0.0.0/"); }), "number_parse_exception: prefix length");
    // A length that wraps modulo 2^32 into a small value is refused, not taken.
    EXPECT_EQ(err_of([] { IP::Route::parse("10.0.0.0/4294967304"); }),
              "number_parse_exception: prefix length");
}

TEST(IpAddr, PortCheck) {
    unsigned int v = 0;
    HostPort::check_port("443", "x", &v);
    EXPECT_EQ(v, 443u);
    // A leading zero doesn't make the number octal: "080" is 80.
    HostPort::check_port("080", "x", &v);
    EXPECT_EQ(v, 80u);
    // The valid range is 1 to 65535, and the last entry ends in the letter O, not a zero.
    for (const char* bad : {"0", "65536", "100000", "", "8O"}) {
        EXPECT_EQ(err_of([&] { HostPort::check_port(bad, "PROXY_HTTP"); }),
                  std::string("host_port_error: bad PROXY_HTTP port number: ") + bad)
            << bad;
    }
    // An overlong value is cut to 16 characters plus dots in the message.
    EXPECT_EQ(err_of([] { HostPort::check_port("12345678901234567890", "p"); }),
              "host_port_error: bad p port number: 1234567890123456...");
}

TEST(IpAddr, PrintableAndSplit) {
    const std::string forty(40, 'a');
    // The limit counts the text without the dots: 40 characters become 32 plus "...", while
    // exactly 32 stay whole.
    EXPECT_EQ(printable_text(forty, 32), std::string(32, 'a') + "...");
    EXPECT_EQ(printable_text(std::string(32, 'a'), 32), std::string(32, 'a'));
    EXPECT_EQ(printable_text("a\xC0z"), "a?z");
    // A sequence cut short gives one question mark per byte, not one for the whole.
    EXPECT_EQ(printable_text("ab\xE2\x82"), "ab??");
    EXPECT_EQ(printable_text("\xE2\x82\xAC!"), "\xE2\x82\xAC!");
    EXPECT_EQ(printable_text("a\tb\x01"), "a b?");
    // With these flags the tab survives and the \x01 is dropped instead of replaced.
    EXPECT_EQ(printable_text("a\tb\x01", Printable::KEEP_CONTROL | Printable::DROP_BAD), "a\tb");
    EXPECT_EQ(printable_text("\xED\xA0\x80"), "???");  // a surrogate is not well-formed
    EXPECT_EQ(utf8_char_count(""), 0u);
    // The literal is split because a hex escape would swallow the following "a". The malformed
    // byte counts as one character: 1 + 1 + 1 = 3.
    EXPECT_EQ(utf8_char_count("\xE2\x82\xAC"
                              "a\xC0"),
              3u);

    using V = std::vector<std::string>;
    // Empty text still yields one empty piece, a third argument of 1 stops after the first split,
    // and a trailing separator leaves an empty last piece.
    EXPECT_EQ(splitByChar("", '/', 1), V{""});
    EXPECT_EQ(splitByChar("a/b/c", '/', 1), (V{"a", "b/c"}));
    EXPECT_EQ(splitByChar("19.6.0.", '.'), (V{"19", "6", "0", ""}));
}

TEST(IpAddr, BitwiseAndVersions) {
    const auto a = IP::Addr::parse("10.1.2.3");
    const auto m = IP::Addr::parse("255.255.0.0");
    EXPECT_EQ(IP::Addr::bitwise_and(a, m).to_string(), "10.1.0.0");
    EXPECT_EQ(err_of([&] { IP::Addr::bitwise_and(a, IP::Addr::parse("::1")); }),
              "ip_exception: version inconsistency");
    EXPECT_EQ(err_of([&] { a.as_ipv6(); }), "ip_exception: address is not IPv6");
    EXPECT_EQ(err_of([] { IP::Addr().to_platform(); }), "ip_exception: address unspecified");
    // The scope must survive the trip through the platform's socket address and back.
    EXPECT_EQ(IP::Addr::from_platform(IP::Addr::parse("fe80::2%1").to_platform()).as_ipv6().scope_id(), 1u);
}
