#pragma once

// The command-line options of the programs that run the relay node's control side (relay-node-control,
// zv-accel-relay): the ones both take for the control side, and the checked numbers they are made of.

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/relay-node/control/controlServer.h"

namespace zvtest {

// A port, or a count that fits one: 1 to 65535; anything else throws.
inline uint16_t portOf(const std::string& text) {
    const long value = std::stol(text);
    if (value <= 0 || value > 65535) {
        throw std::runtime_error("bad port " + text);
    }
    return static_cast<uint16_t>(value);
}

// P,P,...
inline std::vector<uint16_t> portsOf(const std::string& text) {
    std::vector<uint16_t> ports;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        ports.push_back(portOf(item));
    }
    return ports;
}

// Hands each argument to handle(arg, value), where value() takes the next argument as the option's
// value and throws when there is none.
template <typename Handle>
void forEachArgument(int argc, char** argv, Handle&& handle) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error(arg + " needs a value");
            }
            return argv[++i];
        };
        handle(arg, value);
    }
}

// Takes arg into config when it is one of the control side's options, with its value from value():
// --bind A, --ports P,P,..., --user NAME:SECRET (again for each account), --heartbeat INTERVAL[:MAX].
// False when arg is none of them; throws on a bad value.
template <typename Value>
bool takeControlOption(const std::string& arg, Value&& value, ControlServerConfig& config) {
    if (arg == "--bind") {
        config.bindAddress = value();
    } else if (arg == "--ports") {
        config.ports = portsOf(value());
    } else if (arg == "--user") {
        const std::string text = value();
        const auto colon = text.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("--user wants NAME:SECRET");
        }
        config.users[text.substr(0, colon)] = text.substr(colon + 1);
    } else if (arg == "--heartbeat") {
        const std::string text = value();
        const auto colon = text.find(':');
        config.heartbeatInterval = portOf(text.substr(0, colon));
        if (colon != std::string::npos) {
            config.heartbeatMaxTimes = portOf(text.substr(colon + 1));
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace zvtest
