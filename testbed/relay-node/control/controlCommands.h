#pragma once

// The run-time commands of the relay node's control side, one per line, as the programs that run it
// take them (relay-node-control on standard input, zv-accel-relay on its loopback command port):
// "terminate CAUSE [TEXT]", "withhold on|off", "split on|off", "delay MS", "malformed", "drop",
// "refuse PORT", "open PORT".

#include <sstream>
#include <stdexcept>
#include <string>

#include "testbed/relay-node/control/controlOptions.h"
#include "testbed/relay-node/control/controlServer.h"

namespace zvtest {

// Hands one command line to server. Returns "ok <verb>", or "error: ..." for an unknown verb or a bad
// value (nothing is changed then); an empty line gives an empty answer.
inline std::string runControlCommand(ControlServer& server, const std::string& line) {
    std::istringstream in(line);
    std::string verb, value;
    in >> verb >> value;
    if (verb.empty()) {
        return {};
    }
    auto number = [&value]() -> unsigned long {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
            throw std::runtime_error("bad value '" + value + "'");
        }
        return std::stoul(value);
    };
    try {
        if (verb == "terminate") {
            const unsigned long cause = value.empty() ? 0 : number();
            if (cause > 0xFFFF) {
                throw std::runtime_error("bad cause " + value);
            }
            std::string text;
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') {
                text.erase(0, 1);
            }
            server.terminateAll(static_cast<uint16_t>(cause), text);
        } else if (verb == "withhold") {
            server.setWithholdHeartbeats(value == "on");
        } else if (verb == "split") {
            server.setSplitWrites(value == "on");
        } else if (verb == "delay") {
            server.setAnswerDelay(static_cast<uint32_t>(value.empty() ? 0 : number()));
        } else if (verb == "malformed") {
            server.sendMalformed();
        } else if (verb == "drop") {
            server.dropConnections();
        } else if (verb == "refuse" || verb == "open") {
            server.setPortRefused(portOf(value), verb == "refuse");
        } else {
            return "error: unknown command " + verb;
        }
    } catch (const std::exception& e) {
        return "error: " + verb + ": " + e.what();
    }
    return "ok " + verb;
}

}  // namespace zvtest
