#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/inputTransportBase.h"
#include "daemon/common/session.h"
#include "daemon/common/singleton.h"

namespace zvproxy {

// Settings of the control sessions that the start document does not carry.
// Read on the engine thread at use.
class ControlSettings : public Singleton<ControlSettings> {
  public:
    ControlSettings() = default;

    // Secret of the dedicated-line and fail-over sessions (six lower-case
    // letters handed out with the node lists). Never logged.
    std::string dedicatedLineSecret;

    // Resolver that direct DNS flows use when the divert document gave no
    // local DNS servers.
    std::string publicDnsResolver = "119.29.29.29";

    // Length of one second of the control timers in engine ticks. Only test
    // harnesses shorten it, to run the session's clock faster.
    uint32_t secondTicks = 1024;
};

// The path-MTU probe a connected session starts. Made by the probing code;
// until it installs a maker, sessions run with the configured MTU.
class MtuDetectionMaker {
  public:
    using ResultCallback = std::function<void(uint16_t)>;
    virtual ~MtuDetectionMaker() = default;
    // The detector, an input to pair with a UDP relay tunnel in a Session;
    // started with upload(empty buffer, destination) once paired.
    virtual std::shared_ptr<InputTransportBase> make(Session::IoPtr io, ResultCallback onResult) = 0;

    static void install(std::shared_ptr<MtuDetectionMaker> maker);
    static std::shared_ptr<MtuDetectionMaker> installed();
};

class clientSessionDelegator;

// The ping lines a connected session runs toward its node (delay and loss on
// the direct and the tunnel line, reported to the owner). Made by the probing
// code; until it installs a maker, sessions run without them.
class PingLines {
  public:
    virtual ~PingLines() = default;
    virtual void start(const std::string& nodeAddress, uint16_t udpDataPort, uint32_t tunnelId,
                       BufferPtr tunnelToken) = 0;
    virtual void stopPingLines() = 0;
    virtual void stop() = 0;
    virtual void setNetworkType(uint8_t type) = 0;
};

class PingLinesMaker {
  public:
    virtual ~PingLinesMaker() = default;
    virtual std::shared_ptr<PingLines> make(clientSessionDelegator* owner, Session::IoPtr io) = 0;

    static void install(std::shared_ptr<PingLinesMaker> maker);
    static std::shared_ptr<PingLinesMaker> installed();
};

}  // namespace zvproxy
