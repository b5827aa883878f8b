// Test relay node: serves the data side of the relay protocol until its run
// time is over (or forever with --duration 0).
//   relayNode [--bind A] [--tcp-port P] [--udp-port P] [--dns-port P --dns-upstream A:P]
//             [--mtu N] [--fault split-ack|refuse|reorder|duplicate]... [--echo-port P]...
//             [--tunnel-echo-port P] [--no-mtu-echo] [--duration S]
// The echo ports answer the direct ping line (a node serves 9995, 9993 and 9997).
// Prints "ready tcp=<port> udp=<port>" once it listens.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testbed/relay-node/relayDataPlane.h"

// Turns the command line into a RelayConfig, then runs one RelayDataPlane on a single io_context
// in this thread. Options are read left to right before any socket is opened, so a usage error
// ends the process with status 2 and no ready line. After start() the thread stays in io.run()
// until SIGINT, SIGTERM or the time limit stops the context. An exception caught while setting up
// or serving is printed and gives status 1.
int main(int argc, char** argv) {
    zvtest::RelayConfig config;
    long duration = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only a look ahead: flags such as --no-mtu-echo leave it unused, and it is null for the
        // last argument.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Consumes the value by advancing i, so call it once per option. With "--mtu 1200" at i =
        // 1 it returns argv[2] and leaves i at 2, and the loop goes on at 3.
        auto need = [&]() -> std::string {
            if (value == nullptr) {
                std::cerr << "relayNode: " << arg << " needs a value\n";
                std::exit(2);
            }
            ++i;
            return value;
        };
        if (arg == "--bind") {
            config.bindAddress = need();
        } else if (arg == "--tcp-port") {
            config.tcpPort = static_cast<uint16_t>(std::stoi(need()));
        } else if (arg == "--udp-port") {
            config.udpPort = static_cast<uint16_t>(std::stoi(need()));
        } else if (arg == "--dns-port") {
            config.dnsMasqPort = static_cast<uint16_t>(std::stoi(need()));
        } else if (arg == "--dns-upstream") {
            const std::string text = need();
            const auto colon = text.rfind(':');
            if (colon == std::string::npos) {
                std::cerr << "relayNode: --dns-upstream wants address:port\n";
                return 2;
            }
            config.dnsUpstream =
                boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                                               static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
        } else if (arg == "--mtu") {
            config.replyMtu = static_cast<uint16_t>(std::stoi(need()));
        } else if (arg == "--fault") {
            const std::string fault = need();
            // Each --fault sets one flag and clears none, so repeated options combine.
            if (fault == "split-ack")
                config.faults.splitAck = true;
            else if (fault == "refuse")
                config.faults.refuseFlows = true;
            else if (fault == "reorder")
                config.faults.reorderFragments = true;
            else if (fault == "duplicate")
                config.faults.duplicateFragments = true;
            else {
                std::cerr << "relayNode: unknown fault " << fault << "\n";
                return 2;
            }
        } else if (arg == "--echo-port") {
            config.echoPorts.push_back(static_cast<uint16_t>(std::stoi(need())));
        } else if (arg == "--tunnel-echo-port") {
            config.tunnelEchoPort = static_cast<uint16_t>(std::stoi(need()));
        } else if (arg == "--no-mtu-echo") {
            config.mtuEcho = false;
        } else if (arg == "--duration") {
            duration = std::stol(need());
        } else {
            std::cerr << "relayNode: unknown argument " << arg << "\n";
            return 2;
        }
    }
    try {
        // Declared before the relay, signal set and timer, which refer to it, so it is destroyed
        // after them.
        boost::asio::io_context io;
        zvtest::RelayDataPlane relay(io, config);
        relay.start();
        // The ports are asked for after start() because a configured 0 means any free port; endl
        // flushes, so a script reading a pipe sees the line at once.
        std::cout << "ready tcp=" << relay.tcpPort() << " udp=" << relay.udpPort() << std::endl;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        // Lives outside the if because destroying the timer would cancel its wait before io.run()
        // begins.
        boost::asio::steady_timer limit(io);
        if (duration > 0) {
            limit.expires_after(std::chrono::seconds(duration));
            limit.async_wait([&](auto error) {
                // A cancelled wait completes with an error, which must not end the run.
                if (!error)
                    io.stop();
            });
        }
        io.run();
        // The context no longer runs here, as stop() requires.
        relay.stop();
    } catch (const std::exception& e) {
        std::cerr << "relayNode: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
