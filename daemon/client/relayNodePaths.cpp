/*
 * Turns the relay candidates of a start document into settings. parseMultiLink picks the node with
 * the lowest delay and stores a hop path for each usable candidate; parseMultiAreaLinks does the
 * same per area but keeps the choice in the area's own record, leaving serverAddress and
 * serverPorts alone. Both build the hops through buildHops, which may also set the ports of the
 * chosen node. parseMultiNetLink instead repacks a part of the document as text, which
 * startDataPlane later tests to decide on network detection.
 */
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

#include "daemon/client/configCheck.h"
#include "daemon/client/configDocument.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

using config::isArray;
using config::isPort;
using config::isText;
using config::isUint;
using config::member;
using rapidjson::Value;

namespace {

ClientConfigure* settings() {
    return Singleton<ClientConfigure>::instance();
}

// Keeps the order and any repeats of the array, because buildHops takes the first port as the
// hop's own. The caller must have tested that the value is an array.
std::vector<uint16_t> portsOf(const Value& array) {
    std::vector<uint16_t> ports;
    for (const auto& e : array.GetArray()) {
        // Anything that is not a real port would be truncated or useless.
        if (isPort(&e)) {
            ports.push_back(static_cast<uint16_t>(e.GetUint()));
        }
    }
    return ports;
}

// The hops of one candidate, numbered 1, 2, ... in path order. An entry
// without an address text or without a tcp_port array cannot be reached and
// gives no hop, so every index stays unique. With `portRule`, a reachable entry
// whose address is the candidate's own, while that candidate is the chosen
// node, gives the control connection its ports.
void buildHops(const std::string& server, const Value& path, ControlChannelProtocol::NodeList& hops,
               bool portRule) {
    uint32_t index = 1;
    for (const auto& entry : path.GetArray()) {
        const Value* ip = member(&entry, "ip");
        const Value* tcpPort = member(&entry, "tcp_port");
        if (!isText(ip) || !isArray(tcpPort)) {
            continue;
        }
        const std::string address = config::textOf(ip);
        const std::vector<uint16_t> tcp = portsOf(*tcpPort);

        // parseMultiLink stores its choice before it calls this, so a candidate that was just
        // chosen already matches serverAddress here.
        if (portRule && server == settings()->serverAddress && address == server) {
            if (tcp.empty()) {
                // The control session needs at least one port to try.
                socks5Client::setDefaultPortList();
            } else {
                // Replaces the list, so with two matching entries the later one decides.
                settings()->serverPorts = tcp;
            }
        }

        ControlChannelProtocol::NodeInfo* hop = hops.add_nodes();
        // Counts only entries that got this far: with A, B without ip, and C, A is 1 and C is 2.
        hop->set_node_id(index++);
        if (const Value* udpPort = member(&entry, "udp_port"); isArray(udpPort)) {
            for (uint16_t p : portsOf(*udpPort)) {
                hop->add_udp_ports(p);
            }
        }
        // With no valid TCP port the hop is still stored, just without a port.
        if (!tcp.empty()) {
            hop->set_port(tcp.front());
        }
        for (uint16_t p : tcp) {
            hop->add_tcp_ports(p);
        }
        hop->set_ip(address);
        hop->set_protocol(parseProtocolType("tcp"));
    }
}

LinkPath startLinkPath(const std::string& server) {
    LinkPath link;
    link.entry.set_ip(server);
    link.entry.set_node_id(1);
    return link;
}

}  // namespace

void socks5Client::setDefaultPortList() {
    settings()->serverPorts = {2080, 7025, 9999, 2099};
}

void socks5Client::parseMultiNetLink(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const std::string nodeAddress = config::textOf(config::path(&doc, {"server", "address"}));

    rapidjson::Document out(rapidjson::kObjectType);
    auto& alloc = out.GetAllocator();
    out.AddMember("nodeAddress",
                  Value(nodeAddress.data(), static_cast<rapidjson::SizeType>(nodeAddress.size()), alloc),
                  alloc);
    // Stays JSON null when the document has no multiNetLink, so the output has both members either
    // way.
    Value copy;
    if (const Value* multiNetLink = member(&doc, "multiNetLink")) {
        // A deep copy into out's allocator, since the source value lives in the memory of doc.
        copy.CopyFrom(*multiNetLink, alloc);
    }
    out.AddMember("multiNetLink", copy, alloc);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    out.Accept(writer);
    settings()->networkDetectionConfig.assign(buffer.GetString(), buffer.GetSize());
}

void socks5Client::parseMultiLink(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* multiLink = member(&doc, "multiLink");
    if (!isArray(multiLink)) {
        setDefaultPortList();
        return;
    }
    // Empty means no delay seen yet, which keeps a real delay of 0 apart from none.
    std::optional<uint32_t> minDelay;
    for (const auto& candidate : multiLink->GetArray()) {
        const Value* server = member(&candidate, "server");
        const Value* path = member(&candidate, "path");
        if (!isText(server) || !isArray(path)) {
            continue;
        }
        const std::string address = config::textOf(server);
        LinkPath link = startLinkPath(address);

        if (const Value* delay = member(&candidate, "delay"); isUint(delay)) {
            const uint32_t d = delay->GetUint();
            // The strict comparison keeps the earlier candidate on a tie: delays 40, 25, 25, 30
            // choose the second. A candidate without a delay still gets a hop path but cannot be
            // chosen.
            if (!minDelay || d < *minDelay) {
                if (minDelay) {
                    PLOG_DEBUG("use low delay node:%s", address.c_str());
                }
                minDelay = d;
                settings()->serverAddress = address;
                // The ports of an earlier choice belong to that node; until this
                // candidate's own path names its ports, the default list applies.
                setDefaultPortList();
            }
        }

        // Has to follow the choice above, whose default ports would otherwise overwrite those
        // found in the path.
        buildHops(address, *path, link.hops, true);
        settings()->hopPaths.push_back(std::move(link));
    }
}

void socks5Client::parseMultiAreaLinks(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* areas = member(&doc, "multiAreaLinks");
    if (!isArray(areas)) {
        return;
    }
    for (const auto& element : areas->GetArray()) {
        const Value* multiLink = member(&element, "multiLink");
        const Value* area = member(&element, "area");
        if (!isArray(multiLink) || !isText(area)) {
            continue;
        }
        AreaLinks record;
        record.area = config::textOf(area);
        std::optional<uint32_t> minDelay;
        for (const auto& candidate : multiLink->GetArray()) {
            const Value* server = member(&candidate, "server");
            const Value* path = member(&candidate, "path");
            if (!isText(server) || !isArray(path)) {
                continue;
            }
            const std::string address = config::textOf(server);
            LinkPath link = startLinkPath(address);
            if (const Value* delay = member(&candidate, "delay"); isUint(delay)) {
                if (!minDelay || delay->GetUint() < *minDelay) {
                    minDelay = delay->GetUint();
                    record.server = address;
                }
            } else {
                // If no candidate has a delay, the last usable one ends up as the server.
                record.server = address;
            }
            // No port rule here: startDataPlane takes an area's ports from the stored hops instead
            // of serverPorts.
            buildHops(address, *path, link.hops, false);
            record.hopPath.push_back(std::move(link));
        }
        settings()->areaLinks.push_back(std::move(record));
    }
}

}  // namespace zvproxy
