// The console program against a running engine's management socket: the
// engine side runs in a client network namespace with real relay tunnels and
// a direct socket to the test relay node and an echo host, each paired with a
// local side in a Session, so the session table holds what real flows put
// there. The console lists them as root; run as nobody it cannot even send.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/optionInfo.h"
#include "daemon/common/sessionInfoManager.h"
#include "daemon/management/clientManagement.h"
#include "daemon/session/localUdp.h"
#include "daemon/session/tunnelTcp.h"
#include "daemon/session/tunnelUdp.h"
#include "testbed/impair/impairedNodeRig.h"

#ifndef ZV_CONSOLE_BIN
#error "ZV_CONSOLE_BIN must name the console program"
#endif

namespace zvproxy {
namespace {

using namespace std::chrono_literals;

EndPointAdapter hostEnd(uint16_t port, uint8_t protocol, const std::string& type, const std::string& dns) {
    EndPointAdapter end(boost::asio::ip::make_address_v4(zvtest::TestNet::host_ip()), port, protocol, type, 0,
                        0);
    end.setDnsName(dns);
    return end;
}

// Runs the console beside the engine, in its network namespace (the
// console's reply address is an abstract one, which belongs to the
// namespace), and answers everything it printed.
std::string console(const std::string& ns, const std::vector<std::string>& argv, int* status) {
    std::vector<std::string> full = {"/sbin/ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    zvtest::Child child(full);
    child.wait_line("read messgae end", 10s);
    *status = child.wait_exit(10s);
    return child.transcript();
}

TEST(ManagementConsoleNs, ListsTheSessionsOfRealFlowsAndRefusesNobody) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    zvtest::ImpairedNodeRig rig("zvpmc" + std::to_string(::getpid() % 100000), zvtest::RelayConfig{});
    ASSERT_TRUE(rig.ok()) << rig.error;
    auto echo = rig.host.run(
        [&] { return std::make_shared<zvtest::EchoServers>(rig.host.io(), zvtest::TestNet::host_ip()); });
    char dir[] = "/tmp/zvpmcXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string runtime = std::string(dir) + "/run";
    ClientConfigure::instance()->sessionSize = 1000;

    auto server = rig.client.run([&] {
        SessionInfoManager::instance()->clear();
        auto s = std::make_shared<ManagementServer>(rig.client.io(), runtime, nullptr);
        EXPECT_TRUE(s->start());
        return s;
    });
    const auto token = zvtest::makeBuffer(std::vector<uint8_t>(12, 0x5A));
    auto tcp = std::make_shared<TunnelTcp>(OptionInfo(),
                                           hostEnd(echo->tcpPort(), 6, "tunnel", "game.example"), 7, token);
    auto udp = std::make_shared<TunnelUdp>(
        OptionInfo(), hostEnd(echo->udpPort(), 17, "tunnel", "voice.example"), 7, token, 0);
    auto direct = std::make_shared<LocalUdp>(hostEnd(echo->udpPort(), 17, "local", ""));
    std::vector<zvtest::TestFlow> flows = rig.client.run([&] {
        std::vector<zvtest::TestFlow> out;
        out.push_back(zvtest::attachFlow(rig.client, tcp));
        tcp->connect(rig.client.io(),
                     boost::asio::ip::tcp::endpoint(
                         boost::asio::ip::make_address_v4(zvtest::TestNet::host_ip()), rig.relay->tcpPort()));
        out.push_back(zvtest::attachFlow(rig.client, udp));
        udp->connect(rig.client.io(),
                     boost::asio::ip::udp::endpoint(
                         boost::asio::ip::make_address_v4(zvtest::TestNet::host_ip()), rig.relay->udpPort()));
        out.push_back(zvtest::attachFlow(rig.client, direct));
        direct->connect(rig.client.io(), hostEnd(echo->udpPort(), 17, "local", ""), "");
        return out;
    });
    // Every flow carries data both ways before it is listed.
    for (auto& flow : flows) {
        rig.client.run([&] {
            flow.input->offer({'p', 'i', 'n', 'g'});
            return 0;
        });
        EXPECT_TRUE(flow.input->waitStream(4, 10000ms));
    }

    int status = -1;
    const std::string listed =
        console(rig.net.client(), {ZV_CONSOLE_BIN, "--socket", server->socketPath(), "list"}, &status);
    EXPECT_EQ(status, 0) << listed;
    char header[160];
    std::snprintf(header, sizeof(header), "%-10s %-22s %-15s %-20s %-10s %-10s %-20s\n", "Proto",
                  "Dst Address", "Area", "Connect Time", "NatOpen", "mtu", "Dns Info");
    EXPECT_EQ(listed.rfind(header, 0), 0u) << listed;
    const std::string host = zvtest::TestNet::host_ip();
    // Proto, destination, area, the local time of creation, nat_open, mtu,
    // name, each column padded.
    const std::string when = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} +)";
    for (const std::string& row :
         {"TCP +" + host + ":" + std::to_string(echo->tcpPort()) + " +tunnel +" + when +
              "1 +1400 +game\\.example",
          "UDP +" + host + ":" + std::to_string(echo->udpPort()) + " +tunnel +" + when +
              "1 +1400 +voice\\.example",
          "UDP +" + host + ":" + std::to_string(echo->udpPort()) + " +local +" + when + "1 +1400"}) {
        EXPECT_TRUE(std::regex_search(listed, std::regex("\n" + row + " *\n"))) << row << "\n" << listed;
    }
    EXPECT_NE(listed.find("\nread messgae end: 1\n"), std::string::npos) << listed;

    // nobody cannot reach the root-only socket, so nothing is answered.
    const std::string refused =
        console(rig.net.client(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZV_CONSOLE_BIN,
                 "--socket", server->socketPath(), "list"},
                &status);
    EXPECT_EQ(status, 1) << refused;
    EXPECT_NE(refused.find("send manage command failed! Permission denied."), std::string::npos) << refused;
    EXPECT_EQ(refused.find("TCP "), std::string::npos) << refused;
    EXPECT_EQ(refused.find("read messgae end"), std::string::npos) << refused;

    // The engine serves on as before.
    const std::string again =
        console(rig.net.client(), {ZV_CONSOLE_BIN, "--socket", server->socketPath()}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(again.find("game.example"), std::string::npos) << again;

    for (auto& flow : flows) {
        zvtest::releaseFlow(rig.client, flow);
    }
    rig.client.run([&] {
        tcp.reset();
        udp.reset();
        direct.reset();
        server->stop();
        server.reset();
        SessionInfoManager::instance()->clear();
        return 0;
    });
    rig.host.run([&] {
        echo->stop();
        return 0;
    });
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zvproxy
