// The sample game's start and divert documents against the engine's own
// checks and readers, so that they never drift from what the engine accepts:
// every start variant the end-to-end cases use, the relay node's account in
// accelnet.sh, and the divert document (completed the way the daemon completes
// it) loaded into a packet filter with the build's location database,
// splitting the test network's names and addresses as the cases expect.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <regex>

#include "daemon/client/configCheck.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/divert/divertAppliers.h"
#include "daemon/divert/packetFilter.h"
#include "tests/divert/dnsBuilder.h"
#include "tests/divert/testSupport.h"
#include "tests/e2e/accelDocuments.h"

namespace zvproxy {
namespace {

using zvtest::AccelRig;
using zvtest::StartVariant;

ClientConfigure* settings() {
    return Singleton<ClientConfigure>::instance();
}

// The value of NAME="..." in the network script.
std::string scriptValue(const std::string& name) {
    const std::string script = zvtest::readText(AccelRig::accelDir() + "/accelnet.sh");
    std::smatch match;
    const std::regex line("\n" + name + "=\"([^\"]*)\"");
    return std::regex_search(script, match, line) ? match[1].str() : std::string("<missing>");
}

// The divert document as the engine gets it at "CONNECTED": the daemon adds
// the local address and the system's DNS servers.
std::string completedDivert(const std::string& staging) {
    rapidjson::Document doc = testing::parseOrThrow(zvtest::divertDocument(staging));
    auto& a = doc.GetAllocator();
    rapidjson::Value servers(rapidjson::kArrayType);
    servers.PushBack("10.201.2.53", a);
    rapidjson::Value server(rapidjson::kObjectType);
    server.AddMember("localaddress", rapidjson::StringRef(AccelRig::kClientIp), a);
    server.AddMember("mark", 0, a);
    server.AddMember("localdnsservers", servers, a);
    server.AddMember("localdnsserver", "10.201.2.53", a);
    rapidjson::Value local(rapidjson::kObjectType);
    local.AddMember("server", server, a);
    doc.AddMember("local", local, a);
    return testing::write(doc);
}

TEST(AccelDocuments, StartVariantsAndTheRelayAccount) {
    struct Case {
        const char* name;
        StartVariant variant;
        bool accepted;
    };
    const Case cases[] = {
        {"scrambled", StartVariant::Scrambled, true},
        {"plain", StartVariant::Plain, true},
        {"kcp with duplication", StartVariant::KcpDuplicate, true},
        {"bad key", StartVariant::BadKey, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkStartConfig(zvtest::startDocument(c.variant)), c.accepted);
    }

    socks5Client::parseStartConfig(zvtest::startDocument(StartVariant::Scrambled));
    ClientConfigure* s = settings();
    EXPECT_EQ(s->serverAddress, AccelRig::kRelayIp);
    EXPECT_EQ(s->serverPorts, (std::vector<uint16_t>{2080, 7025, 9999, 2099}))
        << "the control ports the test relay node listens on";
    EXPECT_EQ(s->mode, 8u);
    EXPECT_EQ(s->confuse & 1u, 1u);
    EXPECT_FALSE(s->enableKcp);
    EXPECT_EQ(s->tcpRateLimit, 0u) << "no rate limit, so transfers and the benchmark are not capped";
    EXPECT_EQ(s->udpRateLimit, 0u);
    // The node accepts exactly this account (accelnet.sh passes it to the
    // control server): name&client type&game&serial, and the password.
    EXPECT_EQ(scriptValue("RELAY_USER"), s->username + "&" + std::to_string(s->clientType) + "&" +
                                             std::to_string(s->gameId) + "&" + s->sn);
    EXPECT_EQ(scriptValue("RELAY_SECRET"), s->password);
    EXPECT_EQ(scriptValue("RELAY_IP"), AccelRig::kRelayIp);

    socks5Client::parseStartConfig(zvtest::startDocument(StartVariant::Plain));
    EXPECT_EQ(settings()->confuse & 1u, 0u);
    socks5Client::parseStartConfig(zvtest::startDocument(StartVariant::KcpDuplicate));
    EXPECT_TRUE(settings()->enableKcp);
    EXPECT_EQ(settings()->fixedDup, 2u);
    settings()->resetToDefaults();
}

TEST(AccelDocuments, DivertPassesTheChecksOnceCompleted) {
    const std::string raw = zvtest::divertDocument();
    EXPECT_TRUE(checkVpnDivertConfig(raw));
    EXPECT_TRUE(checkCn2DivertConfig(raw, true));
    EXPECT_FALSE(checkLocalDivertConfig(raw)) << "the daemon adds the local section";
    const std::string completed = completedDivert("");
    EXPECT_TRUE(checkVpnDivertConfig(completed));
    EXPECT_TRUE(checkCn2DivertConfig(completed, true));
    EXPECT_TRUE(checkLocalDivertConfig(completed));
    rapidjson::Document doc = testing::parseOrThrow(raw);
    ASSERT_TRUE(doc.HasMember("mmdbPath") && doc["mmdbPath"].IsString());
    EXPECT_EQ(std::string(doc["mmdbPath"].GetString()).rfind(zvtest::kStagingDirectory, 0), 0u)
        << "the location database must lie in the daemon's staging directory";
}

std::string queryTag(PacketFilter& filter, const std::string& name) {
    std::vector<uint8_t> d = divertTest::Dns(false, 1, 0).question(name).bytes();
    return filter.filterDnsPacket(d);
}

std::string answerTag(PacketFilter& filter, const std::string& name, const char* address) {
    divertTest::Dns dns(true, 1, 1);
    dns.question(name);
    dns.pointer(12).a(address);
    std::vector<uint8_t> d = dns.bytes();
    return filter.filterDnsPacket(d);
}

std::string flowTag(PacketFilter& filter, const char* destination, uint16_t port, uint8_t protocol) {
    auto source = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4("10.10.10.2"), 40000,
                                                    protocol, "", 0, 0);
    auto target = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4(destination), port,
                                                    protocol, "", 0, 0);
    return filter.routeForFlow(source, target);
}

TEST(AccelDocuments, DivertSplitsTheTestNetwork) {
    divertTest::StagingDir staging;
    divertTest::SettingsGuard guard;
    std::filesystem::copy_file(ZV_ACCEL_GEODB, staging.file("zvaccel-geo.mmdb"));
    const std::string text = completedDivert(staging.path());
    settings()->mode = 8;
    settings()->mmdbPath.clear();
    divertAppliers::getGeoDataPaths(text);
    ASSERT_EQ(settings()->mmdbPath, staging.file("zvaccel-geo.mmdb"));
    auto io = boost::make_shared<boost::asio::io_context>();
    PacketFilter filter(io);
    ASSERT_TRUE(filter.loadDivertConfig(text));

    struct NameCase {
        const char* name;
        const char* tag;
    };
    // Lookups of the "local"-routed domain go to the client's own resolver;
    // every other name through the relay node.
    const NameCase names[] = {
        {"direct.lan.example", "local"}, {"whoami.lan.example", "local"}, {"game.example", "tunnel"},
        {"www.game.example", "tunnel"},  {"whoami.example", "tunnel"},    {"near.example", "tunnel"},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queryTag(filter, c.name), c.tag);
    }
    EXPECT_EQ(answerTag(filter, "direct.lan.example", AccelRig::kLanIp), "local");

    struct FlowCase {
        const char* destination;
        uint16_t port;
        uint8_t protocol;
        const char* tag;
    };
    const FlowCase flows[] = {
        {AccelRig::kGameIp, 27015, 17, "tunnel"},  // the game's datagrams
        {AccelRig::kGameIp, 80, 6, "tunnel"},      // its web service
        {AccelRig::kLanIp, 80, 6, "local"},        // learned from the answer for the local domain
        {AccelRig::kNearIp, 80, 6, "local"},       // the geolocation rule ("CN")
        {AccelRig::kNearIp, 27016, 17, "local"},   //
        {"10.201.2.201", 80, 6, "tunnel"},         // anything else: the default
    };
    for (const FlowCase& c : flows) {
        SCOPED_TRACE(std::string(c.destination) + ":" + std::to_string(c.port));
        EXPECT_EQ(flowTag(filter, c.destination, c.port, c.protocol), c.tag);
    }
}

}  // namespace
}  // namespace zvproxy
