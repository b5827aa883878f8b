#pragma once

// Header-only (link zv_testnet, zv_relaynode and zv_impair). The test network
// of netns.sh with the relay node in its host namespace and every packet
// between client and host going through an impairment TUN in the router:
//
//   client 10.200.1.2 --- router [imp0: ImpairTun] --- host 10.200.2.2 (relay node)
//
// Each namespace has an io_context thread of its own; the engine's side runs on
// `client`. The relay node binds the host address; its UDP data port is the
// one the engine's tunnels connect to.

#include <memory>
#include <string>

#include "testbed/impair/impairRelay.h"
#include "testbed/netns/impairedPaths.h"
#include "testbed/netns/testNet.h"
#include "testbed/relay-node/relayDataPlane.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace zvtest {

struct ImpairedNodeRig {
    TestNet net;
    EngineThread router;
    EngineThread host;
    EngineThread client;
    std::unique_ptr<ImpairTun> impair;
    std::unique_ptr<RelayDataPlane> relay;
    std::string error;

    // toHost: packets from the client's network; toClient: the rest.
    ImpairedNodeRig(const std::string& prefix, RelayConfig config, const Impairment& toHost = {},
                    const Impairment& toClient = {}, uint32_t seed = 7)
        : net(prefix), router(net.router()), host(net.host()), client(net.client()) {
        if (!net.ok()) {
            error = net.error();
            return;
        }
        if (!router.ok() || !host.ok() || !client.ok()) {
            error = "cannot enter the test namespaces";
            return;
        }
        try {
            router.run([&] {
                ImpairTunConfig tun;
                tun.device = "imp0";
                tun.clientNet = "10.200.1.0";
                tun.clientPrefix = 24;
                tun.toTarget = toHost;
                tun.toClient = toClient;
                tun.seed = seed;
                impair = std::make_unique<ImpairTun>(router.io(), tun);
                impair->start();
                return 0;
            });
            if (!routeThroughTun(net.router(), "imp0", prefix + "-rc", prefix + "-rh", "10.200.1.0", 100,
                                 &error)) {
                return;
            }
            config.bindAddress = TestNet::host_ip();
            host.run([&] {
                relay = std::make_unique<RelayDataPlane>(host.io(), config);
                relay->start();
                return 0;
            });
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    ~ImpairedNodeRig() {
        if (relay) {
            host.run([&] {
                relay->stop();
                return 0;
            });
        }
        if (impair) {
            router.run([&] {
                impair->stop();
                return 0;
            });
        }
        client.stop();
        host.stop();
        router.stop();
    }
    bool ok() const { return error.empty() && relay != nullptr; }
    // Changes the impairment while the rig runs.
    void impairment(const Impairment& toHost, const Impairment& toClient = {}) {
        impair->setImpairment(toHost, toClient);
    }
};

}  // namespace zvtest
