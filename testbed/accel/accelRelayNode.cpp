// The relay node of the acceleration test network: the control side (handshake
// server on the control ports) and the data plane in one process, on fixed
// data ports so that a restarted node offers the engine the same ports again.
//   zv-accel-relay --bind A [--user NAME:SECRET]... [--tcp-port P] [--udp-port P]
//                  [--dns-port P --dns-upstream A:P] [--ports P,P,...] [--heartbeat INTERVAL:MAX]
//                  [--command-port P]
// Prints "ready control=<ports> tcp=<port> udp=<port> dns=<port> command=<port>",
// then one line per control event and, every two seconds when they changed,
// the data plane's flow counters. Ends on SIGINT or SIGTERM.
// The command port (loopback UDP, default 7998) takes the control side's
// run-time commands, one per datagram ("terminate 1 TEXT" puts every member
// off line), and answers each with "ok <verb>" or "error: ...".

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testbed/accel/commandPort.h"
#include "testbed/relay-node/control/controlCommands.h"
#include "testbed/relay-node/control/controlOptions.h"
#include "testbed/relay-node/control/controlServer.h"
#include "testbed/relay-node/relayDataPlane.h"

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

using zvtest::portOf;

std::string countersOf(const zvtest::RelayDataPlane& data) {
    return "flows tcp=" + std::to_string(data.tcpFlows.load()) +
           " udp=" + std::to_string(data.udpFlows.load()) + " kcp=" + std::to_string(data.kcpFlows.load()) +
           " icmp=" + std::to_string(data.icmpEchoes.load()) +
           " bad=" + std::to_string(data.badDatagrams.load());
}

}  // namespace

int main(int argc, char** argv) {
    zvtest::ControlServerConfig control;
    zvtest::RelayConfig data;
    data.tcpPort = 2081;
    data.udpPort = 2082;
    std::string upstream;
    uint16_t commandPort = 7998;
    try {
        zvtest::forEachArgument(argc, argv, [&](const std::string& arg, auto& need) {
            if (arg == "--bind") {
                control.bindAddress = data.bindAddress = need();
            } else if (arg == "--tcp-port") {
                data.tcpPort = portOf(need());
            } else if (arg == "--udp-port") {
                data.udpPort = portOf(need());
            } else if (arg == "--dns-port") {
                data.dnsMasqPort = portOf(need());
            } else if (arg == "--command-port") {
                commandPort = portOf(need());
            } else if (arg == "--dns-upstream") {
                upstream = need();
            } else if (!zvtest::takeControlOption(arg, need, control)) {
                throw std::runtime_error("unknown argument " + arg);
            }
        });
        if (data.dnsMasqPort != 0) {
            const auto colon = upstream.rfind(':');
            if (colon == std::string::npos) {
                throw std::runtime_error("--dns-port needs --dns-upstream ADDRESS:PORT");
            }
            data.dnsUpstream = boost::asio::ip::udp::endpoint(
                boost::asio::ip::make_address(upstream.substr(0, colon)), portOf(upstream.substr(colon + 1)));
        }
    } catch (const std::exception& e) {
        std::cerr << "zv-accel-relay: " << e.what() << "\n";
        return 2;
    }

    try {
        boost::asio::io_context io;
        std::unique_ptr<zvtest::ControlServer> server;
        data.acceptToken = [&server](uint32_t id, std::span<const uint8_t> token) {
            return server && server->tokenIssued(id, token);
        };
        zvtest::RelayDataPlane plane(io, data);
        plane.start();
        control.tcpDataPort = plane.tcpPort();
        control.udpDataPort = plane.udpPort();
        control.dnsMasqPort = data.dnsMasqPort;
        server = std::make_unique<zvtest::ControlServer>(io, control);
        server->setEventSink(say);
        server->start();
        zvtest::CommandPort commands(io, commandPort, [&server](const std::string& command) {
            const std::string answer = zvtest::runControlCommand(*server, command);
            say("command " + command + ": " + answer);
            return answer;
        });
        std::string ports;
        for (uint16_t p : control.ports) {
            ports += (ports.empty() ? "" : ",") + std::to_string(p);
        }
        say("ready control=" + ports + " tcp=" + std::to_string(plane.tcpPort()) +
            " udp=" + std::to_string(plane.udpPort()) + " dns=" + std::to_string(data.dnsMasqPort) +
            " command=" + std::to_string(commands.port()));

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        boost::asio::steady_timer report(io);
        std::string last = countersOf(plane);
        std::function<void()> arm = [&] {
            report.expires_after(std::chrono::seconds(2));
            report.async_wait([&](const boost::system::error_code& error) {
                if (error) {
                    return;
                }
                std::string now = countersOf(plane);
                if (now != last) {
                    say(now);
                    last = now;
                }
                arm();
            });
        };
        arm();
        // The node sleeps between datagrams: a busy service node's own traffic is no part of a player's
        // round trip, so what a round trip through this node costs is the engine's doing or the machine's.
        io.run();
        server->stop();
        plane.stop();
    } catch (const std::exception& e) {
        std::cerr << "zv-accel-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
