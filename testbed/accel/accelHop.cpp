// The impairment hop of the acceleration test network: owns the TUN device
// that the hop namespace routes the client <-> relay node traffic through
// (testbed/impair ImpairTun), and takes new impairments while it runs from
// datagrams on a loopback control port, so a test can make the line lossy or
// slow in the middle of an acceleration without breaking any flow.
//   zv-accel-hop --device NAME --client-net A/PREFIX [--control PORT] [--seed N]
//                [--loss X] [--delay MS] [--jitter MS]
// Control datagrams (each answered with the impairment now in force, or
// "error ..."): "loss X" (0..1), "delay MS", "jitter MS", "duplicate X",
// "reorder X", "max-size BYTES", "clear", "show". They apply to both
// directions. Prints "ready device=<name> control=<port>".

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "testbed/accel/commandPort.h"
#include "testbed/impair/impairRelay.h"

namespace {

std::string describe(const zvtest::Impairment& how) {
    char text[160];
    std::snprintf(text, sizeof text, "loss=%.3f delay=%u jitter=%u duplicate=%.3f reorder=%.3f max-size=%u",
                  how.loss, how.delayMs, how.jitterMs, how.duplicate, how.reorder, how.maxSize);
    return text;
}

// Applies one command to `how`; false with the reason for a bad one.
bool apply(const std::string& command, zvtest::Impairment& how, std::string* error) {
    std::istringstream in(command);
    std::string verb;
    double value = 0;
    in >> verb;
    if (verb == "clear") {
        how = zvtest::Impairment{};
        return true;
    }
    if (verb == "show") {
        return true;
    }
    if (!(in >> value) || value < 0) {
        *error = "error: '" + verb + "' wants a number that is not negative";
        return false;
    }
    auto probability = [&](double& field) {
        if (value > 1) {
            *error = "error: " + verb + " is a probability from 0 to 1";
            return false;
        }
        field = value;
        return true;
    };
    auto milliseconds = [&](uint32_t& field) {
        if (value > 60000) {
            *error = "error: " + verb + " above 60000 ms";
            return false;
        }
        field = static_cast<uint32_t>(value);
        return true;
    };
    if (verb == "loss") {
        return probability(how.loss);
    }
    if (verb == "duplicate") {
        return probability(how.duplicate);
    }
    if (verb == "reorder") {
        return probability(how.reorder);
    }
    if (verb == "delay") {
        return milliseconds(how.delayMs);
    }
    if (verb == "jitter") {
        return milliseconds(how.jitterMs);
    }
    if (verb == "max-size") {
        how.maxSize = static_cast<uint32_t>(value);
        return true;
    }
    *error = "error: unknown command '" + verb + "'";
    return false;
}

// A command that applies gives the impairment now in force and the counters; anything else its fault.
std::string handle(const std::string& command, zvtest::ImpairTun& tun, zvtest::Impairment& how) {
    std::string answer;
    zvtest::Impairment next = how;
    if (!apply(command, next, &answer)) {
        return answer;
    }
    how = next;
    tun.setImpairment(how, how);
    std::cout << "impairment " << describe(how) << std::endl;
    return "ok " + describe(how) + " forwarded=" + std::to_string(tun.forwarded.load()) +
           " dropped=" + std::to_string(tun.dropped.load());
}

}  // namespace

int main(int argc, char** argv) {
    zvtest::ImpairTunConfig config;
    zvtest::Impairment how;
    uint16_t controlPort = 7999;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (i + 1 >= argc) {
                throw std::runtime_error(arg + " needs a value");
            }
            const std::string value = argv[++i];
            std::string error;
            if (arg == "--device") {
                config.device = value;
            } else if (arg == "--client-net") {
                const auto slash = value.find('/');
                if (slash == std::string::npos) {
                    throw std::runtime_error("--client-net wants ADDRESS/PREFIX");
                }
                config.clientNet = value.substr(0, slash);
                const int prefix = std::stoi(value.substr(slash + 1));
                if (prefix < 0 || prefix > 32) {
                    throw std::runtime_error("bad prefix in " + value);
                }
                config.clientPrefix = static_cast<uint8_t>(prefix);
            } else if (arg == "--control") {
                controlPort = static_cast<uint16_t>(std::stoul(value));
            } else if (arg == "--seed") {
                config.seed = static_cast<uint32_t>(std::stoul(value));
            } else if (arg == "--loss" || arg == "--delay" || arg == "--jitter") {
                if (!apply(arg.substr(2) + " " + value, how, &error)) {
                    throw std::runtime_error(error);
                }
            } else {
                throw std::runtime_error("unknown argument " + arg);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "zv-accel-hop: " << e.what() << "\n";
        return 2;
    }
    config.toTarget = how;
    config.toClient = how;
    try {
        boost::asio::io_context io;
        zvtest::ImpairTun tun(io, config);
        tun.start();
        zvtest::CommandPort control(
            io, controlPort, [&tun, &how](const std::string& command) { return handle(command, tun, how); });
        std::cout << "ready device=" << tun.device() << " control=" << control.port() << std::endl;
        std::cout << "impairment " << describe(how) << std::endl;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        io.run();
        tun.stop();
    } catch (const std::exception& e) {
        std::cerr << "zv-accel-hop: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
