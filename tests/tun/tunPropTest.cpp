/*
 * Feeds option text to TunProp and checks exactly what comes out: the builder calls and their
 * order, the fields left in the state and the capture, the error text and the log. Most tests go
 * through run(), which parses the text, applies it to a recording builder and turns an exception
 * into a string, so a failed run can be inspected like a good one. The DHCP tests call
 * apply_dhcp_options directly, with no tunnel address needed. A log capture has to exist before
 * the run whose messages it should see, and it stops listening when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "daemon/tun/client/tunBuilderCapture.h"
#include "daemon/tun/client/tunProp.h"
#include "daemon/tun/optionText.h"
#include "daemon/tun/tunLog.h"

using namespace zvproxy;

namespace {

// Gives the what() text of a std::exception, or the marker "<no error>", which cannot be confused
// with an exception whose text is empty. Anything thrown that does not derive from std::exception
// passes through and fails the test.
std::string err_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Writes down every builder call as one line; answers what the test wants.
class RecordingBuilder : public TunBuilderCapture {
  public:
    // Holds calls in the order they were made, including the one that is told to fail, so a test
    // can see where processing stopped.
    std::vector<std::string> calls;
    // While this is empty, each call succeeds, because no recorded name is empty. Use the short
    // name without the tun_builder_ prefix, for example "add_address".
    std::string fail;  // name of the call that answers false
    // Records first and decides afterwards. With name "set_mtu" and line "1500" it stores
    // "set_mtu(1500)" and answers false only if fail is "set_mtu".
    bool ok(const std::string& name, const std::string& line) {
        calls.push_back(name + "(" + line + ")");
        return name != fail;
    }
    static std::string b(bool v) { return v ? "true" : "false"; }
    bool tun_builder_add_address(const std::string& a, int p, const std::string& g, bool v6,
                                 bool n30) override {
        // The base class runs first so that its fields, such as dns_servers and mtu, are filled
        // alongside the text record. Its answer is dropped; only fail decides the result. The
        // other overrides follow the same pattern.
        TunBuilderCapture::tun_builder_add_address(a, p, g, v6, n30);
        return ok("add_address", a + "," + std::to_string(p) + "," + g + "," + b(v6) + "," + b(n30));
    }
    bool tun_builder_add_route(const std::string& a, int p, int m, bool v6) override {
        TunBuilderCapture::tun_builder_add_route(a, p, m, v6);
        return ok("add_route", a + "," + std::to_string(p) + "," + std::to_string(m) + "," + b(v6));
    }
    bool tun_builder_exclude_route(const std::string& a, int p, int m, bool v6) override {
        TunBuilderCapture::tun_builder_exclude_route(a, p, m, v6);
        return ok("exclude_route", a + "," + std::to_string(p) + "," + std::to_string(m) + "," + b(v6));
    }
    bool tun_builder_reroute_gw(bool v4, bool v6, unsigned int f) override {
        TunBuilderCapture::tun_builder_reroute_gw(v4, v6, f);
        // "0x", eight hex digits and the terminator take 11 bytes, so a 32-bit flag value fits.
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", f);
        return ok("reroute_gw", b(v4) + "," + b(v6) + "," + buf);
    }
    bool tun_builder_add_dns_server(const std::string& a, bool v6) override {
        TunBuilderCapture::tun_builder_add_dns_server(a, v6);
        return ok("add_dns_server", a + "," + b(v6));
    }
    bool tun_builder_add_search_domain(const std::string& d) override {
        TunBuilderCapture::tun_builder_add_search_domain(d);
        return ok("add_search_domain", d);
    }
    bool tun_builder_set_remote_address(const std::string& a, bool v6) override {
        TunBuilderCapture::tun_builder_set_remote_address(a, v6);
        return ok("set_remote_address", a + "," + b(v6));
    }
    bool tun_builder_set_layer(int l) override {
        // The base throws on a layer value it does not know, and in that case nothing is recorded,
        // since ok() is never reached.
        TunBuilderCapture::tun_builder_set_layer(l);
        return ok("set_layer", std::to_string(l));
    }
    bool tun_builder_set_mtu(int m) override {
        TunBuilderCapture::tun_builder_set_mtu(m);
        return ok("set_mtu", std::to_string(m));
    }
    bool tun_builder_set_session_name(const std::string& n) override {
        TunBuilderCapture::tun_builder_set_session_name(n);
        return ok("set_session_name", n);
    }
    bool tun_builder_set_proxy_http(const std::string& h, int p) override {
        TunBuilderCapture::tun_builder_set_proxy_http(h, p);
        return ok("set_proxy_http", h + "," + std::to_string(p));
    }
    bool tun_builder_set_proxy_https(const std::string& h, int p) override {
        TunBuilderCapture::tun_builder_set_proxy_https(h, p);
        return ok("set_proxy_https", h + "," + std::to_string(p));
    }
    bool tun_builder_set_proxy_auto_config_url(const std::string& u) override {
        TunBuilderCapture::tun_builder_set_proxy_auto_config_url(u);
        return ok("set_proxy_auto_config_url", u);
    }
};

// Collects the TUN log for the length of a test.
class LogCapture {
  public:
    // The observer keeps a pointer to this object, so the capture must stay in place until its
    // destructor has removed the observer. The tests here hold one capture at a time; the
    // destructor clears the observer without restoring an earlier one.
    LogCapture() {
        tun_log_set_observer([this](int, const std::string& t) {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(t);
        });
    }
    ~LogCapture() { tun_log_set_observer({}); }
    // Looks for the fragment anywhere inside a single line, so tests can leave out prefixes. A
    // fragment spread over two log lines is not found.
    bool has(const std::string& fragment) const {
        for (const auto& l : lines)
            if (l.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// Baseline that tests copy and then change. A max_mtu of 0 means no upper limit, and fallback DNS
// stays at its default, which adds no servers.
TunProp::Settings engine_settings() {
    TunProp::Settings s;
    s.session_name = "just for the test";
    s.mtu = 1500;
    s.max_mtu = 0;
    s.layer = Layer::OSI_LAYER_3;
    return s;
}

// Keeps builder, state and error together after the run, so tests can look at what was done before
// an exception as well as after success.
struct Run {
    RecordingBuilder tb;
    RCPtr<TunProp::State> state = makeRc<TunProp::State>();
    std::string error;
};

std::unique_ptr<Run> run(const std::string& text, TunProp::Settings s = engine_settings(),
                         const std::string& server = "192.168.5.1", bool quiet = false) {
    auto r = std::make_unique<Run>();
    // An empty server string gives an undefined address, which leads to no set_remote_address
    // call. This parse happens outside err_of, so a malformed server ends the test instead of
    // landing in error.
    const IP::Addr srv = server.empty() ? IP::Addr() : IP::Addr::parse(server);
    r->error = err_of([&] {
        // Parsing the option text is inside the guarded call too, so its exceptions also end up in
        // error.
        TunProp::apply_options(r->tb, r->state.get(), nullptr, srv, s, OptionList::parse_text(text), quiet);
    });
    return r;
}

// Smallest useful IPv4 setup: without an ifconfig, apply_options fails before any route or DNS
// check matters. Options are separated by commas, so text appended to this must begin with one.
const char* kBase = "topology subnet,ifconfig 10.10.10.2 255.255.255.0,route-gateway 10.10.10.1";

}  // namespace

// The engine's own option text gives exactly these calls, in this order.
TEST(TunProp, GoldenEngineOptionText) {
    const auto text =
        build_tun_option_text("10.10.10.1", "10.10.10.1", "10.10.10.2", "255.255.255.0", "utun0");
    LogCapture log;
    auto r = run(text);
    ASSERT_EQ(r->error, "<no error>");
    const std::vector<std::string> expected = {
        "add_address(10.10.10.2,24,10.10.10.1,false,false)",
        "add_route(6.6.6.6,32,-1,false)",
        "add_route(1.0.0.0,8,-1,false)",
        "add_route(2.0.0.0,7,-1,false)",
        "add_route(4.0.0.0,6,-1,false)",
        "add_route(8.0.0.0,5,-1,false)",
        "add_route(16.0.0.0,4,-1,false)",
        "add_route(32.0.0.0,3,-1,false)",
        "add_route(64.0.0.0,2,-1,false)",
        "add_route(128.0.0.0,1,-1,false)",
        "reroute_gw(false,false,0x100)",
        "add_dns_server(10.10.10.1,false)",
        "set_remote_address(192.168.5.1,false)",
        "set_layer(3)",
        "set_mtu(1500)",
        "set_session_name(just for the test)",
    };
    // Compares the whole list, so an extra, missing or reordered call fails as well as a changed
    // argument.
    EXPECT_EQ(r->tb.calls, expected);
    EXPECT_EQ(r->state->vpn_ipv4.to_string(), "10.10.10.2");
    EXPECT_EQ(r->state->vpn_gateway_ipv4.to_string(), "10.10.10.1");
    // The streamed front() is evaluated only when the check fails, which means the list has at
    // least one line by then.
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    EXPECT_EQ(r->tb.describe(),
              "Session Name: just for the test\n"
              "Layer: OSI_LAYER_3\n"
              "MTU: 1500\n"
              "Remote Address: 192.168.5.1\n"
              "Tunnel Addresses:\n"
              "  10.10.10.2/24 -> 10.10.10.1\n"
              "Reroute Gateway: IPv4=0 IPv6=0 flags=0x100\n"
              "Block IPv6: no\n"
              "Add Routes:\n"
              "  6.6.6.6/32\n  1.0.0.0/8\n  2.0.0.0/7\n  4.0.0.0/6\n  8.0.0.0/5\n"
              "  16.0.0.0/4\n  32.0.0.0/3\n  64.0.0.0/2\n  128.0.0.0/1\n"
              "Exclude Routes:\n"
              "DNS Servers:\n"
              "  10.10.10.1\n"
              "Search Domains:\n");
}

TEST(TunBuilderCapture, DescribeNewAndFields) {
    TunBuilderCapture c;
    // A fresh capture prints its section headings even when they are empty, but no MTU line; the
    // golden text above has one because an MTU was set.
    EXPECT_EQ(c.describe(),
              "Session Name: \nLayer: OSI_LAYER_3\nRemote Address: \nTunnel Addresses:\n"
              "Reroute Gateway: IPv4=0 IPv6=0 flags=0x0\nBlock IPv6: no\nAdd Routes:\nExclude Routes:\n"
              "DNS Servers:\nSearch Domains:\n");
    // The plain capture only stores values and opens no device, hence false and -1.
    EXPECT_FALSE(c.tun_builder_begin());
    EXPECT_EQ(c.tun_builder_establish(), -1);
    c.tun_builder_add_address("10.0.0.2", 24, "", false, false);
    c.tun_builder_add_address("10.0.0.3", 24, "", false, false);
    // The index points at the address added last, counting from 0, so two IPv4 additions give 1.
    // The IPv6 index stays at -1 until an IPv6 address arrives.
    EXPECT_EQ(c.tunnel_address_index_ipv4, 1);
    EXPECT_EQ(c.tunnel_address_index_ipv6, -1);
    c.tun_builder_add_route("fd00::", 8, 5, true);
    EXPECT_EQ(c.add_routes[0].to_string(), "fd00::/8 [METRIC=5] [IPv6]");
    EXPECT_TRUE(c.tun_builder_set_layer(2));
    EXPECT_EQ(c.layer, Layer(Layer::OSI_LAYER_2));
    // A rejected value must leave the earlier layer in place, which the next check confirms.
    EXPECT_EQ(err_of([&] { c.tun_builder_set_layer(1); }), "Layer: unrecognized layer value");
    EXPECT_EQ(c.layer, Layer(Layer::OSI_LAYER_2));
    // The empty host decides here: a port alone does not make the proxy appear in the description.
    c.tun_builder_set_proxy_http("", 8080);
    EXPECT_EQ(c.describe().find("HTTP Proxy"), std::string::npos);
}

TEST(TunProp, IfconfigTable) {
    struct Case {
        std::string text;
        std::string error;    // empty: success
        std::string address;  // expected first call when success
    } cases[] = {
        {"route 1.0.0.0/8", "tun_prop_error: one of ifconfig or ifconfig-ipv6 must be specified", ""},
        {"topology Subnet,ifconfig 10.0.0.2 255.255.255.0",
         "option_error: only topology 'subnet' and 'net30' supported", ""},
        {"topology net30,topology subnet,ifconfig 10.0.0.2 255.255.255.0", "",
         "add_address(10.0.0.2,24,UNSPEC,false,false)"},
        {"topology subnet,route-gateway ::1,ifconfig 10.0.0.2 255.255.255.0",
         "tun_prop_error: route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 "
         "directive)",
         ""},
        {"route-gateway ::1,ifconfig-ipv6 fd00::2/64", "", "add_address(fd00::2,64,,true,false)"},
        {"ifconfig 10.8.0.6 10.8.0.5", "", "add_address(10.8.0.6,30,10.8.0.5,false,true)"},
        {"ifconfig 10.8.0.6 10.8.0.9",
         "tun_prop_error: ifconfig addresses are not in the same /30 subnet (topology net30)", ""},
        {"ifconfig bad1 bad2", "ip_exception: error parsing IP address 'bad2'", ""},
        {"ifconfig-ipv6 fd00::2/64 10.0.0.1", "tun_prop_error: ifconfig-ipv6 gateway is not IPv6", ""},
        {"ifconfig-ipv6 10.0.0.2/24", "tun_prop_error: ifconfig-ipv6 address is not IPv6", ""},
        {"topology subnet,ifconfig 10.0.0.2 255.0.255.0", "addr_pair_mask_parse_error", ""},
    };
    for (const auto& c : cases) {
        auto r = run(c.text);
        if (c.error.empty()) {
            EXPECT_EQ(r->error, "<no error>") << c.text;
            // Stops here before calls[0] would read from an empty list.
            ASSERT_FALSE(r->tb.calls.empty());
            EXPECT_EQ(r->tb.calls[0], c.address) << c.text;
        } else {
            // rfind with position 0 tests for a prefix, so the table may leave out any detail that
            // follows the error name.
            EXPECT_EQ(r->error.rfind(c.error, 0), 0u) << c.text << " -> " << r->error;
        }
    }
    auto r = run("topology subnet,ifconfig 10.0.0.2 255.255.255.0");
    // The builder is handed the text UNSPEC in this case, but the state must hold an undefined
    // address, not one parsed from that text.
    EXPECT_FALSE(r->state->vpn_gateway_ipv4.defined());

    // Built by hand because run() creates its own builder and offers no chance to set fail
    // beforehand.
    RecordingBuilder failing;
    failing.fail = "add_address";
    auto state = makeRc<TunProp::State>();
    EXPECT_EQ(err_of([&] {
                  TunProp::apply_options(failing, state.get(), nullptr, IP::Addr(), engine_settings(),
                                         OptionList::parse_text("ifconfig-ipv6 fd00::2/64 fd00::1"), true);
              }),
              "tun_prop_error: tun_builder_add_address IPv6 failed");
    // The gateway is stored before the builder is called, so it remains in the state although the
    // call failed.
    EXPECT_EQ(state->vpn_gateway_ipv6.to_string(), "fd00::1");
}

TEST(TunProp, RoutesAreCheckedOneByOne) {
    LogCapture log;
    auto r = run(
        std::string(kBase) +
        ",route 10.0.0.1/8,route 10.0.0.0 255.0.0.0 10.8.0.1,route 11.0.0.0 255.0.0.0 net_gateway,"
        "route 12.0.0.0/8,route 13.0.0.0 255.0.0.0 vpn_gateway -1,route 14.0.0.0 255.0.0.0 vpn_gateway -2,"
        "route 15.0.0.0 255.0.0.0 vpn_gateway 1000001,route 16.0.0.0 255.0.0.0 vpn_gateway 1000000,"
        "route-ipv6 fd00::/8,route 2001:db8::/32,route 10.0.0.0/33");
    ASSERT_EQ(r->error, "<no error>");
    std::vector<std::string> routes;
    // Keeps only the two kinds of route call, so the address, DNS and settings calls around them
    // do not affect the comparison.
    for (auto& c : r->tb.calls)
        if (c.rfind("add_route", 0) == 0 || c.rfind("exclude_route", 0) == 0)
            routes.push_back(c);
    EXPECT_EQ(routes, (std::vector<std::string>{
                          "exclude_route(11.0.0.0,8,-1,false)", "add_route(12.0.0.0,8,-1,false)",
                          "add_route(13.0.0.0,8,-1,false)", "add_route(16.0.0.0,8,1000000,false)"}));
    EXPECT_TRUE(log.has(
        "exception parsing IPv4 route: [route] [10.0.0.1/8] : tun_prop_error: route is not canonical"));
    EXPECT_TRUE(log.has("route destinations other than vpn_gateway or net_gateway are not supported"));
    EXPECT_TRUE(log.has(
        "[route] [14.0.0.0] [255.0.0.0] [vpn_gateway] [-2] : option_error: option 'route'[4] must be in "
        "the range [0,1000000]"));
    EXPECT_TRUE(log.has("tun_prop_error: route is not IPv4"));
    EXPECT_TRUE(log.has("bad prefix len"));
    EXPECT_FALSE(log.has("IPv6 route"));  // no IPv6 tunnel address: IPv6 routes ignored silently
}

// Without a redirect option neither family is rerouted. In the last case redirect-private follows
// redirect-gateway and the result equals redirect-private alone, so the pair must not reroute
// anything.
TEST(TunProp, RedirectFlagsAndMetric) {
    struct Case {
        std::string extra;
        std::string reroute;
    } cases[] = {
        {"", "reroute_gw(false,false,0x100)"},
        {",redirect-gateway def1", "reroute_gw(true,false,0x113)"},
        {",redirect-gateway ipv6 !ipv4", "reroute_gw(false,true,0x203)"},
        {",redirect-private", "reroute_gw(false,false,0x101)"},
        {",redirect-gateway,redirect-private", "reroute_gw(false,false,0x101)"},
    };
    for (const auto& c : cases) {
        // The IPv6 address is added in each case so that both families exist in the tunnel and the
        // flags differ only through the extra option.
        auto r = run(std::string(kBase) + ",ifconfig-ipv6 fd00::2/64" + c.extra);
        ASSERT_EQ(r->error, "<no error>");
        bool found = false;
        for (auto& call : r->tb.calls)
            found = found || call == c.reroute;
        EXPECT_TRUE(found) << c.extra;
    }
    LogCapture log;
    // An out-of-range default metric is logged and the run still succeeds, unlike an out-of-range
    // tun-mtu, which ends it with an error.
    auto r = run(std::string(kBase) + ",route-metric 1000001");
    EXPECT_EQ(r->error, "<no error>");
    EXPECT_TRUE(log.has("exception processing route-metric: tun_prop_error: route-metric is out of range"));
    EXPECT_EQ(run(std::string(kBase) + ",route-metric 7")->tb.route_metric_default, 7);
}

TEST(TunProp, MtuAndNames) {
    // 67 and 65536 fall outside the accepted range at its two ends. The text is searched for
    // anywhere in the message, as other words may surround it.
    EXPECT_NE(run(std::string(kBase) + ",tun-mtu 67")->error.find("tun-mtu parse/range issue"),
              std::string::npos);
    EXPECT_NE(run(std::string(kBase) + ",tun-mtu 65536")->error.find("tun-mtu parse/range issue"),
              std::string::npos);
    // A pushed MTU is used as it is when no maximum is set (max_mtu 0), never 0.
    auto r = run(std::string(kBase) + ",tun-mtu 1400");
    // The pushed 1400 replaces the 1500 from the settings, and builder and state must agree on it.
    EXPECT_EQ(r->tb.mtu, 1400);
    EXPECT_EQ(r->state->mtu, 1400);
    auto s = engine_settings();
    // With a limit set the smaller value wins: 1400 pushed against 1300 allowed gives 1300.
    s.max_mtu = 1300;
    EXPECT_EQ(run(std::string(kBase) + ",tun-mtu 1400", s)->tb.mtu, 1300);
    // Starts again from the baseline, otherwise the limit of 1300 would carry over into the next
    // run.
    s = engine_settings();
    s.mtu = 0;
    s.session_name.clear();
    auto q = run(kBase, s, "");
    EXPECT_EQ(q->tb.mtu, 0);
    // An MTU of 0, an empty session name and an undefined server mean "leave it out": the setter
    // must not be called at all, rather than called with an empty value.
    for (auto& c : q->tb.calls) {
        EXPECT_EQ(c.find("set_remote_address"), std::string::npos);
        EXPECT_EQ(c.find("set_session_name"), std::string::npos);
        EXPECT_EQ(c.find("set_mtu"), std::string::npos);
    }
}

TEST(TunProp, FallbackDnsAndQuiet) {
    auto s = engine_settings();
    // Two public DNS servers are added when traffic is redirected and no DNS was pushed. The same
    // options with the setting off must add none.
    s.fallback_dns = true;
    auto r = run(std::string(kBase) + ",redirect-gateway def1", s);
    EXPECT_EQ(r->tb.dns_servers.size(), 2u);
    EXPECT_EQ(r->tb.dns_servers[1].address, "8.8.4.4");
    EXPECT_TRUE(run(std::string(kBase) + ",redirect-gateway def1")->tb.dns_servers.empty());
    LogCapture log;
    // Both the non-canonical route and the unknown DHCP option are things that get logged in a
    // normal run; the final true is the quiet flag that silences them without turning them into
    // errors.
    auto q =
        run(std::string(kBase) + ",route 10.0.0.1/8,dhcp-option FOO", engine_settings(), "192.168.5.1", true);
    EXPECT_EQ(q->error, "<no error>");
    EXPECT_TRUE(log.lines.empty());
}

// Once a dns option is present, DNS and DOMAIN given through dhcp-option are ignored and logged as
// unknown. Servers are ordered by priority, lowest first, so -3 comes before 5, and a port after
// the address is dropped. A DOMAIN value is split at spaces, also when the space was escaped,
// unless quotes survive inside the value; an empty quoted value yields one empty domain.
TEST(DhcpOptions, Table) {
    struct Case {
        std::string options;
        std::vector<std::string> dns;
        std::vector<std::string> domains;
        std::string log;  // a fragment the log must hold, or empty
    } cases[] = {
        {"dhcp-option DNS 8.8.8.8", {"8.8.8.8"}, {}, ""},
        {"dns server 1 address 10.0.0.1,dhcp-option DNS 8.8.8.8",
         {"10.0.0.1"},
         {},
         "Unknown pushed DHCP option: [dhcp-option] [DNS] [8.8.8.8]"},
        {"dns server 5 address 10.0.0.5,dns server -3 address 10.0.0.3 fd00::3",
         {"10.0.0.3", "fd00::3", "10.0.0.5"},
         {},
         ""},
        {"dns server 1 address 10.0.0.1:53", {"10.0.0.1"}, {}, ""},
        {"dns server 1 address [fe80::1]:53", {"fe80::1"}, {}, ""},
        {"dns server 1 address fe80::1", {"fe80::1"}, {}, ""},
        {"dhcp-option DOMAIN \"a.example b.example\"", {}, {"a.example", "b.example"}, ""},
        {"dhcp-option DOMAIN \"\\\"a.example b.example\\\"\" c.example",
         {},
         {"a.example b.example", "c.example"},
         ""},
        {"dhcp-option DOMAIN-SEARCH \"\\\"x y\\\"\"", {}, {"x y"}, ""},
        {"dhcp-option DOMAIN \"\\\"\\\"\"", {}, {""}, ""},
        {"dhcp-option DOMAIN a\\ b", {}, {"a", "b"}, ""},
        {"dns search-domains s1 s2,dhcp-option DOMAIN d1", {}, {"s1", "s2"}, "Unknown pushed DHCP option"},
        {"dhcp-option DNS 1.1.1.1 2.2.2.2", {}, {}, "exception parsing dhcp-option: [dhcp-option] [DNS]"},
        {"dhcp-option WINS fd00::1", {}, {}, "tun_prop_dhcp_option_error: WINS addresses must be IPv4"},
        {"dhcp-option PROXY_HTTP proxy.example 0", {}, {}, "bad PROXY_HTTP port number: 0"},
    };
    for (const auto& c : cases) {
        // Created anew for each case, so a message from an earlier case cannot satisfy a later
        // check.
        LogCapture log;
        RecordingBuilder tb;
        const unsigned int res = TunProp::apply_dhcp_options(tb, OptionList::parse_text(c.options), false);
        std::vector<std::string> dns;
        for (auto& d : tb.dns_servers)
            dns.push_back(d.address);
        EXPECT_EQ(dns, c.dns) << c.options;
        EXPECT_EQ(tb.search_domains, c.domains) << c.options;
        // The result tells whether DNS was added, not how many servers: the case with three
        // servers also expects 1.
        EXPECT_EQ(res, c.dns.empty() ? 0u : 1u) << c.options;
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has(c.log)) << c.options;
        }
    }
}

TEST(DhcpOptions, FatalDnsOptionErrors) {
    struct Case {
        std::string options, error;
    } cases[] = {
        {"dns server 1 address [fe80::1]", "option_error: dns server 1 invalid address: [fe80::1]"},
        {"dns server 1 address 10.0.0.1:0", "option_error: dns server 1 invalid address: 10.0.0.1:0"},
        {"dns server 1 address 10.0.0.1:65536", "option_error: dns server 1 invalid address: 10.0.0.1:65536"},
        {"dns server 2 address 0.0.0.0", "option_error: dns server 2 does not have an address assigned"},
        {"dns server 1 address 1.1.1.1 2.2.2.2 3.3.3.3",
         "option_error: dns server 1 option 'address' unknown or too many parameters"},
        {"dns server", "option_error: dns option unknown or invalid number of parameters [dns] [server]"},
        {"dns server 1 exclude-domains a,dns server 1 resolve-domains b",
         "option_error: dns server 1 cannot use resolve-domains and exclude-domains together"},
        {"dns server 1 dnssec maybe", "option_error: dns server 1 dnssec setting 'maybe' invalid"},
        {"dns server 1 transport udp", "option_error: dns server 1 transport 'udp' invalid"},
    };
    for (const auto& c : cases) {
        RecordingBuilder tb;
        // Quiet is on here to show that it suppresses log lines only; these errors must still
        // reach the caller.
        EXPECT_EQ(err_of([&] { TunProp::apply_dhcp_options(tb, OptionList::parse_text(c.options), true); }),
                  c.error)
            << c.options;
    }
    // A priority has to fit -128 to 127. Leading zeros are accepted and a lone minus reads as 0,
    // while a plus sign and an empty string are refused.
    for (const char* ok : {"127", "-128", "007", "-"})
        EXPECT_NO_THROW(parse_dns_priority(ok)) << ok;
    EXPECT_EQ(parse_dns_priority("007"), 7);
    EXPECT_EQ(parse_dns_priority("-"), 0);
    for (const char* bad : {"128", "-129", "+1", "1000", ""}) {
        EXPECT_EQ(err_of([&] { parse_dns_priority(bad); }),
                  std::string("option_error: dns server priority '") + bad + "' invalid");
    }
}

TEST(DhcpOptions, Proxies) {
    RecordingBuilder tb;
    TunProp::apply_dhcp_options(
        tb,
        OptionList::parse_text(
            "dhcp-option PROXY_HTTP proxy.example 8080,dhcp-option PROXY_HTTPS s.example 443,"
            "dhcp-option PROXY_AUTO_CONFIG_URL http://pac.example/p"),
        false);
    // The full list is compared, which also shows that proxy options alone trigger no DNS or
    // domain call.
    EXPECT_EQ(tb.calls, (std::vector<std::string>{"set_proxy_http(proxy.example,8080)",
                                                  "set_proxy_https(s.example,443)",
                                                  "set_proxy_auto_config_url(http://pac.example/p)"}));
    LogCapture log;
    RecordingBuilder failing;
    // The builder refuses the first proxy. That must be logged, not thrown, and the HTTPS proxy
    // must not be tried, which leaves the refused call as the only one recorded.
    failing.fail = "set_proxy_http";
    TunProp::apply_dhcp_options(
        failing, OptionList::parse_text("dhcp-option PROXY_HTTP h 8080,dhcp-option PROXY_HTTPS s 443"),
        false);
    EXPECT_EQ(failing.calls.size(), 1u);
    EXPECT_TRUE(log.has(
        "exception setting dhcp-option for proxy: tun_prop_dhcp_option_error: tun_builder_set_proxy_http"));
}
