/*
 * Builds echo services and a relay on one thread and, if an Impairment is given, an ImpairRelay on
 * a second thread that targets the relay's UDP port. Objects are made, started and stopped in
 * closures on the thread that runs their io_context, and run() blocks, so the constructor returns
 * once the ports can be read. Tests connect to udpEndpoint() and tcpEndpoint(); TCP goes straight
 * to the relay even when UDP is impaired.
 */
#pragma once

// Header-only (link zv_relaynode and zv_impair). The test relay node with echo services behind it, on
// loopback, on a thread of its own; optionally an impairment relay in front of its UDP port.

#include <memory>

#include "testbed/impair/impairRelay.h"
#include "testbed/relay-node/relayDataPlane.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace zvtest {

struct RelayRig {
    // The threads are declared before the objects that use their io_contexts, so those objects are
    // destroyed first, while the contexts still exist.
    EngineThread far;
    EngineThread impairThread;
    std::unique_ptr<RelayDataPlane> relay;
    std::unique_ptr<EchoServers> echo;
    std::unique_ptr<ImpairRelay> impair;

    explicit RelayRig(RelayConfig config = {}, const Impairment* impairment = nullptr, uint32_t seed = 7) {
        far.run([&] {
            echo = std::make_unique<EchoServers>(far.io(), "127.0.0.1");
            relay = std::make_unique<RelayDataPlane>(far.io(), config);
            relay->start();
            return 0;
        });
        if (impairment != nullptr) {
            impairThread.run([&] {
                ImpairConfig ic;
                ic.target =
                    boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), relay->udpPort());
                ic.toTarget = *impairment;
                ic.toClient = *impairment;
                ic.seed = seed;
                impair = std::make_unique<ImpairRelay>(impairThread.io(), ic);
                impair->start();
                return 0;
            });
        }
    }
    ~RelayRig() {
        if (impair) {
            impairThread.run([&] {
                impair->stop();
                return 0;
            });
        }
        // Joining this thread first means no impairment handler is still running when the relay it
        // targets is stopped.
        impairThread.stop();
        far.run([&] {
            relay->stop();
            echo->stop();
            return 0;
        });
        far.stop();
    }
    boost::asio::ip::udp::endpoint udpEndpoint() const {
        return {boost::asio::ip::address_v4::loopback(), impair ? impair->port() : relay->udpPort()};
    }
    boost::asio::ip::tcp::endpoint tcpEndpoint() const {
        return {boost::asio::ip::address_v4::loopback(), relay->tcpPort()};
    }
};

}  // namespace zvtest
