// UDP impairment relay for tests: impair --target A:P [--port P] [--loss X]
// [--delay MS] [--jitter MS] [--duplicate X] [--reorder X] [--drop-every N]
// [--max-size BYTES] [--seed N] [--duration S]; the impairment applies in both
// directions. Prints
// "ready port=<port>" once it listens and ends after its run time (default 60 s).

#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <iostream>

#include "testbed/impair/impairRelay.h"

// Turns flag and value pairs into an ImpairConfig, then runs one relay on an io_context in the
// main thread. The loop ends on SIGINT, SIGTERM or the run-time timer, and the relay is stopped
// after that. Exit code 2 stands for rejected arguments, 1 for an exception while the relay is set
// up or runs, and 0 for a normal end.
int main(int argc, char** argv) {
    zvtest::ImpairConfig config;
    long duration = 60;
    bool haveTarget = false;
    // Stepping by two with i + 1 < argc keeps argv[i + 1] in range.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--target") {
            // Splitting at the last colon lets an IPv6 address keep its own: "::1:9000" gives
            // "::1" and port 9000.
            const auto colon = value.rfind(':');
            if (colon == std::string::npos)
                return 2;
            config.target =
                boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(value.substr(0, colon)),
                                               static_cast<uint16_t>(std::stoi(value.substr(colon + 1))));
            haveTarget = true;
        } else if (arg == "--bind") {
            config.bindAddress = value;
        } else if (arg == "--port") {
            config.port = static_cast<uint16_t>(std::stoi(value));
        } else if (arg == "--loss") {
            config.toTarget.loss = config.toClient.loss = std::stod(value);
        } else if (arg == "--delay") {
            config.toTarget.delayMs = config.toClient.delayMs = static_cast<uint32_t>(std::stoul(value));
        } else if (arg == "--jitter") {
            config.toTarget.jitterMs = config.toClient.jitterMs = static_cast<uint32_t>(std::stoul(value));
        } else if (arg == "--duplicate") {
            config.toTarget.duplicate = config.toClient.duplicate = std::stod(value);
        } else if (arg == "--reorder") {
            config.toTarget.reorder = config.toClient.reorder = std::stod(value);
        } else if (arg == "--drop-every") {
            config.toTarget.dropEvery = config.toClient.dropEvery = static_cast<uint32_t>(std::stoul(value));
        } else if (arg == "--max-size") {
            config.toTarget.maxSize = config.toClient.maxSize = static_cast<uint32_t>(std::stoul(value));
        } else if (arg == "--seed") {
            config.seed = static_cast<uint32_t>(std::stoul(value));
        } else if (arg == "--duration") {
            duration = std::stol(value);
        } else {
            std::cerr << "impair: unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (!haveTarget) {
        std::cerr << "impair: --target address:port is required\n";
        return 2;
    }
    try {
        boost::asio::io_context io;
        zvtest::ImpairRelay relay(io, config);
        relay.start();
        // The port is read after start() because port 0 lets the kernel choose one. std::endl
        // flushes, so a test reading through a pipe sees the line at once.
        std::cout << "ready port=" << relay.port() << std::endl;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        // A zero or negative duration falls back to 60 seconds.
        boost::asio::steady_timer limit(io, std::chrono::seconds(duration > 0 ? duration : 60));
        // A cancelled wait reports an error and must not end the run.
        limit.async_wait([&](auto error) {
            if (!error)
                io.stop();
        });
        // Blocks until a handler calls io.stop(), since the relay keeps a receive pending.
        io.run();
        relay.stop();
    } catch (const std::exception& e) {
        std::cerr << "impair: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
