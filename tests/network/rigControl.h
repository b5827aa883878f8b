#pragma once

// The control side of the relay node in an ImpairedNodeRig, on the rig's host thread: at the host's
// address on the default control ports, knowing the test account, offering the rig relay's data ports.

#include <memory>

#include "testbed/impair/impairedNodeRig.h"
#include "testbed/relay-node/control/controlServer.h"
#include "tests/control/testAccount.h"

namespace zvtest {

inline std::shared_ptr<ControlServer> startRigControl(ImpairedNodeRig& rig) {
    return rig.host.run([&] {
        ControlServerConfig config;
        config.bindAddress = TestNet::host_ip();
        config.users = {{kTestAccount, kTestSecret}};
        config.tcpDataPort = rig.relay->tcpPort();
        config.udpDataPort = rig.relay->udpPort();
        auto server = std::make_shared<ControlServer>(rig.host.io(), config);
        server->start();
        return server;
    });
}

inline void stopRigControl(ImpairedNodeRig& rig, std::shared_ptr<ControlServer>& control) {
    rig.host.run([&] {
        control->stop();
        control.reset();
        return 0;
    });
}

}  // namespace zvtest
