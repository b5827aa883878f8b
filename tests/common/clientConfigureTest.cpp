/*
 * Checks which settings survive a stop and which return to their defaults, and that Singleton
 * hands out one shared instance. A table with one row per field drives most of it: each row can
 * fill its field, compare it between two objects and say whether resetToDefaults keeps it. The
 * tests run the same rows against a fresh object, a filled one and a reset one. A setting without
 * a row is not covered by these loops, so a new member needs one.
 */
#include "daemon/common/clientConfigure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zvproxy {
namespace {

// Sets nothing but the address; that is enough to make two nodes differ when serialized.
ControlChannelProtocol::NodeInfo node(const std::string& ip) {
    ControlChannelProtocol::NodeInfo n;
    n.set_ip(ip);
    return n;
}

// Generated protobuf messages have no operator==, so their serialized bytes are compared instead.
// Order counts: the same paths in another order are not equal.
bool samePaths(const std::vector<LinkPath>& a, const std::vector<LinkPath>& b) {
    // The sizes have to match before the loop, which indexes both vectors with the same i.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].entry.SerializeAsString() != b[i].entry.SerializeAsString() ||
            a[i].hops.SerializeAsString() != b[i].hops.SerializeAsString()) {
            return false;
        }
    }
    return true;
}

bool sameAreas(const std::vector<AreaLinks>& a, const std::vector<AreaLinks>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].area != b[i].area || a[i].server != b[i].server || !samePaths(a[i].hopPath, b[i].hopPath)) {
            return false;
        }
    }
    return true;
}

// One row per field: how a running acceleration changes it, how to compare it,
// and whether it survives a stop.
struct Field {
    const char* name;
    // Run on several objects, so it must give the same value each time; the comparison of kept
    // fields relies on that.
    std::function<void(ClientConfigure&)> fill;
    std::function<bool(const ClientConfigure&, const ClientConfigure&)> equal;
    bool kept;
};

// Makes the row of a field that has operator==, with the member name as its text. The value is
// pasted into a lambda without captures, so it cannot use local variables. Values with commas
// inside braces need parentheses round them, because the preprocessor splits arguments at commas
// in braces.
#define ZV_FIELD(member, value, kept)                                                                        \
    Field {                                                                                                  \
#member,                                                                                             \
            [](ClientConfigure &                                                                             \
               c) { c.member = value; }, [](const ClientConfigure& a,                                        \
                                            const ClientConfigure& b) { return a.member == b.member; }, kept \
    }

std::vector<Field> allFields() {
    // A path with one entry and one hop, shared by the hopPaths and areaLinks rows. Their lambdas
    // capture copies, since the rows outlive this function's locals.
    LinkPath path;
    path.entry = node("10.0.0.1");
    *path.hops.add_nodes() = node("10.0.0.2");
    AreaLinks area{"eu", "10.0.0.1", {path}};
    // The last argument is the expected outcome of a stop: true for kept, false for reset. Values
    // are picked to differ from the defaults, which is why natOpen and enableHostMonitor, on by
    // default, are filled with false.
    return {
        ZV_FIELD(tcpRateLimit, 10u, false),
        ZV_FIELD(udpRateLimit, 11u, false),
        ZV_FIELD(username, "user", false),
        ZV_FIELD(password, "secret", false),
        ZV_FIELD(sn, "serial", false),
        ZV_FIELD(clientType, 3u, false),
        ZV_FIELD(gameId, 77u, false),
        ZV_FIELD(handshakeTunId, "utun9", true),
        ZV_FIELD(authToken, "token", false),
        ZV_FIELD(serverAddress, "192.0.2.1", true),
        ZV_FIELD(cn2ServerAddress, "192.0.2.2", true),
        ZV_FIELD(cn2DownloadServerAddress, "192.0.2.3", true),
        ZV_FIELD(gameArea, "area", false),
        ZV_FIELD(authType, 9u, false),
        ZV_FIELD(logLevel, 4u, false),
        ZV_FIELD(mode, 5u, true),
        ZV_FIELD(eventId, -6, true),
        ZV_FIELD(natOpen, false, false),
        ZV_FIELD(mtu, uint16_t{1300}, false),
        Field{"protectSocket", [](ClientConfigure& c) { c.protectSocket = [](int, bool) { return true; }; },
              [](const ClientConfigure& a, const ClientConfigure& b) {
                  // Two std::function objects cannot be compared with each other, so the row
                  // checks only whether both are set or both are empty.
                  return static_cast<bool>(a.protectSocket) == static_cast<bool>(b.protectSocket);
              },
              false},
        ZV_FIELD(localDnsServers, (std::vector<std::string>{"192.0.2.53"}), true),
        ZV_FIELD(localAddress, "192.0.2.10", false),
        ZV_FIELD(rpcAddress, "127.0.0.1", false),
        ZV_FIELD(rpcPort, uint16_t{4000}, false),
        ZV_FIELD(superProxyRpcAddress, "127.0.0.2", false),
        ZV_FIELD(superProxyServiceAddress, "127.0.0.3", false),
        ZV_FIELD(superProxyServicePort, uint16_t{81}, false),
        ZV_FIELD(superProxyRpcPort, uint16_t{82}, false),
        ZV_FIELD(httpInterceptDomains, (std::unordered_set<std::string>{"a.com"}), false),
        ZV_FIELD(redirectAddress, "127.0.0.4", false),
        ZV_FIELD(redirectPort, uint16_t{83}, false),
        ZV_FIELD(tunName, "utun5", false),
        ZV_FIELD(tunId, "utun6", false),
        ZV_FIELD(tunMask, "255.255.255.0", false),
        ZV_FIELD(confuse, 1u, false),
        ZV_FIELD(tunIndex, 12, false),
        ZV_FIELD(areaServers, (std::vector<AreaServer>{{"192.0.2.4", "eu", 2080}}), false),
        ZV_FIELD(networkDetectionConfig, "{}", false),
        ZV_FIELD(divertRpcAddress, "127.0.0.5", false),
        ZV_FIELD(divertRpcPort, 84u, false),
        ZV_FIELD(mmdbPath, "/tmp/geo.mmdb", false),
        ZV_FIELD(tunIp, "10.10.10.2", false),
        ZV_FIELD(cn2DownloadActive, true, false),
        ZV_FIELD(natOpenSrcPorts, (std::set<uint32_t>{1}), false),
        ZV_FIELD(natOpenDstPorts, (std::set<uint32_t>{2}), false),
        ZV_FIELD(natOpenConfigured, true, false),
        ZV_FIELD(cn2Addrs, (std::set<std::string>{"a"}), false),
        ZV_FIELD(cn2DownloadAddrs, (std::set<std::string>{"b"}), false),
        ZV_FIELD(bgpAddrs, (std::set<std::string>{"c"}), false),
        ZV_FIELD(serverPorts, (std::vector<uint16_t>{2080}), false),
        ZV_FIELD(connectedServerPort, uint16_t{7025}, true),
        ZV_FIELD(haProxyNodes, (std::vector<HaProxyNode>{{{"192.0.2.5"}, {1}, "hap"}}), false),
        ZV_FIELD(productType, "pc", true),
        ZV_FIELD(productVersion, "1.2.3", true),
        ZV_FIELD(serverId, 42u, true),
        ZV_FIELD(selectZoneFlag, "zone", true),
        ZV_FIELD(enableKcp, true, false),
        ZV_FIELD(enableHostMonitor, false, false),
        ZV_FIELD(isExclusiveNode, true, false),
        ZV_FIELD(kcpDup, uint8_t{3}, false),
        ZV_FIELD(fixedDup, uint8_t{2}, false),
        ZV_FIELD(sessionSize, 5u, false),
        ZV_FIELD(mobileCdn, "{\"dnsCache\":[]}", true),
        Field{"hopPaths", [path](ClientConfigure& c) { c.hopPaths = {path}; },
              [](const ClientConfigure& a, const ClientConfigure& b) {
                  // Written by hand because the paths hold protobuf messages, and the macro would
                  // need operator== for them.
                  return samePaths(a.hopPaths, b.hopPaths);
              },
              false},
        Field{"areaLinks", [area](ClientConfigure& c) { c.areaLinks = {area}; },
              [](const ClientConfigure& a, const ClientConfigure& b) {
                  return sameAreas(a.areaLinks, b.areaLinks);
              },
              false},
        ZV_FIELD(gameStartMatchRule, "abcd", false),
        ZV_FIELD(isGameMatchRule, "ef", false),
        ZV_FIELD(gameStartPorts, (std::set<uint32_t>{443}), false),
        ZV_FIELD(multiWindows, (std::vector<MultiWindowEntry>{{"10.0.0.5", 7000, {7001}}}), false),
        ZV_FIELD(accprocessLimitInfo, (std::unordered_map<std::string, uint16_t>{{"game.exe", 1}}), false),
        ZV_FIELD(vip4, "10.10.10.2", false),
        ZV_FIELD(vip4Gw, "10.10.10.1", false),
    };
}

// Pins the defaults as literal numbers. The reset tests compare with a fresh object, so a default
// changed by accident would pass there unnoticed.
TEST(ClientConfigureDefaults, FreshObject) {
    ClientConfigure c;
    EXPECT_EQ(c.authType, 4u);
    EXPECT_EQ(c.tunIndex, -1);
    EXPECT_EQ(c.kcpDup, 1);
    EXPECT_EQ(c.fixedDup, 0);
    EXPECT_EQ(c.sessionSize, 1000u);
    EXPECT_TRUE(c.natOpen);
    EXPECT_TRUE(c.enableHostMonitor);
    EXPECT_EQ(c.mtu, 1400);
    EXPECT_EQ(c.confuse, 7u);
    EXPECT_EQ(c.logLevel, 2u);
    EXPECT_EQ(c.tcpRateLimit, 2048u);
    EXPECT_EQ(c.udpRateLimit, 350u);
    EXPECT_FALSE(c.protectSocket);
    EXPECT_FALSE(c.enableKcp);
    EXPECT_FALSE(c.cn2DownloadActive);
    EXPECT_TRUE(c.username.empty());
    EXPECT_TRUE(c.serverPorts.empty());
    EXPECT_EQ(c.superProxyRpcPort, 0);
}

// Every field the table fills must actually differ from the fresh value, or a
// kept/reset mistake could hide behind an unchanged value.
TEST(ClientConfigureReset, TableValuesDifferFromDefaults) {
    const ClientConfigure fresh;
    for (const Field& f : allFields()) {
        // Each row gets its own object, so a failure points to that row and not to a value left by
        // another.
        ClientConfigure c;
        f.fill(c);
        EXPECT_FALSE(f.equal(c, fresh)) << f.name;
    }
}

TEST(ClientConfigureReset, FieldByFieldAfterFilledRun) {
    const ClientConfigure fresh;
    const std::vector<Field> fields = allFields();
    ClientConfigure running;
    // Filled like the running object but never reset, so it still holds what the kept fields
    // should look like afterwards.
    ClientConfigure expectedKept;
    for (const Field& f : fields) {
        f.fill(running);
        f.fill(expectedKept);
    }
    // One reset after all fields are filled, as after a real run. Checking both groups catches a
    // field wrongly cleared as well as one wrongly left over.
    running.resetToDefaults();
    for (const Field& f : fields) {
        if (f.kept) {
            EXPECT_TRUE(f.equal(running, expectedKept)) << f.name << " should survive a stop";
        } else {
            EXPECT_TRUE(f.equal(running, fresh)) << f.name << " should be back at its default";
        }
    }
}

// A second start must see the same limits as the first one did.
TEST(ClientConfigureReset, TcpRateLimitBackToConstructionValue) {
    ClientConfigure c;
    // Zero differs from the table's 10 and from the default, and the result is compared with the
    // literal 2048 and not with another object.
    c.tcpRateLimit = 0;
    c.resetToDefaults();
    EXPECT_EQ(c.tcpRateLimit, 2048u);
}

// Covers the kept fields as well: on an untouched object they still hold their defaults, so here
// every row must equal the fresh one.
TEST(ClientConfigureReset, FreshObjectUnchangedByReset) {
    const ClientConfigure fresh;
    ClientConfigure c;
    c.resetToDefaults();
    for (const Field& f : allFields()) {
        EXPECT_TRUE(f.equal(c, fresh)) << f.name;
    }
}

// Repeats three table rows on purpose. If one of them were marked as kept by mistake, the table
// test would accept that, but this one would still fail.
TEST(ClientConfigureReset, CredentialsCleared) {
    ClientConfigure c;
    c.username = "user";
    c.password = "secret";
    c.authToken = "token";
    c.resetToDefaults();
    EXPECT_TRUE(c.username.empty());
    EXPECT_TRUE(c.password.empty());
    EXPECT_TRUE(c.authToken.empty());
}

TEST(ClientConfigureReset, ProtectSocketCallableReleased) {
    // The shared pointer's count reveals whether the callable is alive: one holder here and one
    // inside the lambda make 2. Back at 1, the lambda and what it captured have really been
    // destroyed.
    auto token = std::make_shared<int>(1);
    ClientConfigure c;
    c.protectSocket = [token](int, bool) { return true; };
    ASSERT_EQ(token.use_count(), 2);
    c.resetToDefaults();
    EXPECT_EQ(token.use_count(), 1);
}

// Counts how often it is constructed. The counter is atomic because a faulty singleton could run
// the constructor in several threads at once. It covers the whole process, so nothing else may
// create a Counted.
struct Counted {
    Counted() { ++constructed; }
    static inline std::atomic<int> constructed{0};
};

TEST(SingletonTest, ConcurrentFirstUseConstructsOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock.
    std::vector<Counted*> seen(8, nullptr);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value, because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            // Threads wait here until all eight exist. Otherwise the first could finish its call
            // before the last was started, and no calls would overlap.
            while (!go.load()) {
            }
            seen[i] = Singleton<Counted>::instance();
        });
    }
    go = true;
    // Joining first makes the threads' writes to seen visible here and ends all use of the locals
    // they hold by reference.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(Counted::constructed.load(), 1);
    for (Counted* p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
}

// The reset works in place: pointers obtained earlier stay usable and see the defaults, here
// gameId going from 5 back to 0. The instance is shared by the process, so the reset also keeps
// the 5 from reaching other tests.
TEST(SingletonTest, SettingsInstanceIsStable) {
    ClientConfigure* a = Singleton<ClientConfigure>::instance();
    a->gameId = 5;
    a->resetToDefaults();
    EXPECT_EQ(Singleton<ClientConfigure>::instance(), a);
    EXPECT_EQ(a->gameId, 0u);
}

}  // namespace
}  // namespace zvproxy
