#pragma once

// Header-only (link zv_hopnode, zv_impair and zv_relaynode). The nodes of a
// multi-link path set: a last node with an echo service on its address, and
// one entry node a link in front of it whose UDP data port is advertised
// through an impairment relay of its own, so each link can lose or delay
// packets on its own. `table` holds the hop paths the engine is given, one a
// link: the entry (node 1) and the last node (node 2).
//
// start() and stop() run on the io_context's thread (EngineThread::run).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "testbed/hop-node/hopNode.h"
#include "testbed/impair/impairRelay.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace zvtest {

struct MultiLinkRig {
    std::vector<std::unique_ptr<zvproxy::hopnode::HopNode>>
        nodes;                                         // the entries in link order, the last node last
    std::vector<std::unique_ptr<ImpairRelay>> relays;  // one a link
    std::unique_ptr<EchoServers> echo;
    std::vector<zvproxy::HopPathEntry> table;

    // entries[i] is link i's address, paths[i] its impairment both ways and
    // firstSeed + i its relay's seed.
    void start(boost::asio::io_context& io, const std::string& last, const std::vector<std::string>& entries,
               const std::vector<Impairment>& paths, uint32_t firstSeed, const std::string& password) {
        echo = std::make_unique<EchoServers>(io, last);
        zvproxy::hopnode::HopNodeOptions lastOptions;
        lastOptions.listenAddress = last;
        lastOptions.password = password;
        lastOptions.nodeId = 2;
        auto lastNode = std::make_unique<zvproxy::hopnode::HopNode>(io, lastOptions);
        lastNode->start();
        for (size_t i = 0; i < entries.size(); ++i) {
            zvproxy::hopnode::HopNodeOptions options;
            options.listenAddress = entries[i];
            options.password = password;
            options.nodeId = 1;
            options.nextAddress = last;
            options.nextControlPort = lastNode->controlPort();
            options.nextTcpDataPort = lastNode->tcpDataPort();
            options.nextUdpDataPort = lastNode->udpDataPort();
            auto node = std::make_unique<zvproxy::hopnode::HopNode>(io, options);
            node->start();
            ImpairConfig impair;
            impair.bindAddress = entries[i];
            impair.target = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(entries[i]),
                                                           node->udpDataPort());
            impair.toTarget = paths[i];
            impair.toClient = paths[i];
            impair.seed = static_cast<uint32_t>(firstSeed + i);
            relays.push_back(std::make_unique<ImpairRelay>(io, impair));
            relays.back()->start();
            node->options().advertisedUdpDataPort = relays.back()->port();
            zvproxy::HopPathEntry path;
            path.entry.set_ip(entries[i]);
            auto* first = path.hops.add_nodes();
            first->set_ip(entries[i]);
            first->set_node_id(1);
            first->add_tcp_ports(node->controlPort());
            auto* hop = path.hops.add_nodes();
            hop->set_ip(last);
            hop->set_node_id(2);
            table.push_back(path);
            nodes.push_back(std::move(node));
        }
        nodes.push_back(std::move(lastNode));
    }

    void stop() {
        for (auto& relay : relays) {
            relay->stop();
        }
        for (auto& node : nodes) {
            node->stop();
        }
        echo->stop();
    }
};

}  // namespace zvtest
