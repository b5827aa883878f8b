/*
 * Flattens hop paths into plain strings, so that a test can compare one path or a whole list with
 * a single equality check and get readable output on a mismatch. Both view overloads build on
 * describe, and gtest finds PrintTo by argument-dependent lookup.
 */
#pragma once

// Readable forms of the path records, so that tests compare them whole.

#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"

namespace zvproxy::testing {

// "ip:port proto=P id=N tcp=[a,b] udp=[c]"
inline std::string describe(const ControlChannelProtocol::NodeInfo& n) {
    auto list = [](const auto& ports) {
        std::string s = "[";
        // Ports keep their order, so two lists with the same ports in another order compare as
        // different. An empty list gives "[]".
        for (int i = 0; i < ports.size(); ++i) {
            s += (i ? "," : "") + std::to_string(ports.Get(i));
        }
        return s + "]";
    };
    return n.ip() + ":" + std::to_string(n.port()) + " proto=" + std::to_string(n.protocol()) +
           " id=" + std::to_string(n.node_id()) + " tcp=" + list(n.tcp_ports()) +
           " udp=" + list(n.udp_ports());
}

struct PathView {
    std::string entry;
    std::vector<std::string> hops;
    bool operator==(const PathView&) const = default;
};

inline PathView view(const LinkPath& p) {
    PathView v{describe(p.entry), {}};
    for (const auto& h : p.hops.nodes()) {
        v.hops.push_back(describe(h));
    }
    return v;
}

inline std::vector<PathView> view(const std::vector<LinkPath>& paths) {
    std::vector<PathView> out;
    for (const auto& p : paths) {
        out.push_back(view(p));
    }
    return out;
}

inline void PrintTo(const PathView& v, std::ostream* os) {
    *os << "{" << v.entry << " |";
    for (const auto& h : v.hops) {
        *os << " " << h << ";";
    }
    *os << "}";
}

}  // namespace zvproxy::testing
