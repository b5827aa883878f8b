// Test relay node with its control side: the handshake server on the control
// ports, and (unless --no-data) the data plane on the announced data ports,
// which admits only tunnels whose token the control side issued.
//   relay-node-control [--bind A] [--ports P,P,...] [--user NAME:SECRET]...
//                      [--heartbeat INTERVAL:MAX] [--refuse P]... [--withhold] [--split]
//                      [--delay MS] [--no-data] [--duration S]
// Prints "ready control=<ports> tcp=<port> udp=<port>", then one line per
// event. Commands on standard input, one per line: "terminate CAUSE [TEXT]",
// "withhold on|off", "split on|off", "delay MS", "malformed", "drop",
// "refuse PORT", "open PORT", "quit".

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testbed/relay-node/control/controlCommands.h"
#include "testbed/relay-node/control/controlOptions.h"
#include "testbed/relay-node/control/controlServer.h"
#ifdef ZV_WITH_RELAY_DATA
#include "testbed/relay-node/relayDataPlane.h"
#endif

namespace {

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    zvtest::ControlServerConfig config;
    bool withData = true;
    long duration = 0;
    try {
        zvtest::forEachArgument(argc, argv, [&](const std::string& arg, auto& need) {
            if (arg == "--refuse") {
                config.faults.refusedPorts.insert(zvtest::portOf(need()));
            } else if (arg == "--withhold") {
                config.faults.withholdHeartbeats = true;
            } else if (arg == "--split") {
                config.faults.splitWrites = true;
            } else if (arg == "--delay") {
                config.faults.answerDelayMs = static_cast<uint32_t>(std::stoul(need()));
            } else if (arg == "--no-data") {
                withData = false;
            } else if (arg == "--duration") {
                duration = std::stol(need());
            } else if (!zvtest::takeControlOption(arg, need, config)) {
                throw std::runtime_error("unknown argument " + arg);
            }
        });
    } catch (const std::exception& e) {
        std::cerr << "relay-node-control: " << e.what() << "\n";
        return 2;
    }

    try {
        boost::asio::io_context io;
        std::unique_ptr<zvtest::ControlServer> control;
#ifdef ZV_WITH_RELAY_DATA
        std::unique_ptr<zvtest::RelayDataPlane> data;
        if (withData) {
            zvtest::RelayConfig dataConfig;
            dataConfig.bindAddress = config.bindAddress;
            dataConfig.acceptToken = [&control](uint32_t id, std::span<const uint8_t> token) {
                return control && control->tokenIssued(id, token);
            };
            data = std::make_unique<zvtest::RelayDataPlane>(io, dataConfig);
            data->start();
            config.tcpDataPort = data->tcpPort();
            config.udpDataPort = data->udpPort();
        }
#else
        (void)withData;
#endif
        control = std::make_unique<zvtest::ControlServer>(io, config);
        control->setEventSink(say);
        control->start();
        std::string ports;
        for (uint16_t p : config.ports) {
            ports += (ports.empty() ? "" : ",") + std::to_string(p);
        }
        say("ready control=" + ports + " tcp=" + std::to_string(config.tcpDataPort) +
            " udp=" + std::to_string(config.udpDataPort));

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        boost::asio::steady_timer limit(io);
        if (duration > 0) {
            limit.expires_after(std::chrono::seconds(duration));
            limit.async_wait([&](auto error) {
                if (!error) {
                    io.stop();
                }
            });
        }
        zvtest::ControlServer* server = control.get();
        std::thread commands([&io, server] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line == "quit") {
                    break;
                }
                const std::string answer = zvtest::runControlCommand(*server, line);
                if (answer.rfind("error: ", 0) == 0) {
                    say(answer.substr(7));
                }
            }
            boost::asio::post(io, [&io] { io.stop(); });
        });
        io.run();
        control->stop();
#ifdef ZV_WITH_RELAY_DATA
        if (data) {
            data->stop();
        }
#endif
        // Standard input may never close; the process ends here anyway.
        commands.detach();
    } catch (const std::exception& e) {
        std::cerr << "relay-node-control: " << e.what() << "\n";
        return 1;
    }
    std::_Exit(0);
}
