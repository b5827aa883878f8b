#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/outputTransportBase.h"

namespace zvproxy {

// How the manager drives every kind of control session (relay sessions and
// their variants, the direct-path session, hop sessions). Everything runs on
// the engine thread. A create operation that answers empty has no side
// effects: one flow may ask the same session several times.
class ControlBase {
  public:
    virtual ~ControlBase() = default;

    virtual void start(const std::string& host, uint16_t port) = 0;
    virtual void start(const std::string& host, const std::vector<uint16_t>& ports) = 0;
    virtual void stop() = 0;
    virtual bool pause() = 0;
    virtual bool resume(const std::string& localAddress) = 0;
    virtual void updateHeartBeat() = 0;
    virtual void tunConnected(BufferPtr buffer) = 0;
    virtual void tunError(BufferPtr buffer) = 0;
    virtual void networkChanged(uint8_t networkType) = 0;
    virtual std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter destination,
                                                                  EndPointAdapter source) = 0;
    virtual std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter destination,
                                                                  EndPointAdapter source) = 0;
    virtual std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter destination,
                                                                   EndPointAdapter source) = 0;
};

// The engine client as the control sessions see it: told when a session has
// authenticated and handed every event the user must see.
class clientSessionDelegator {
  public:
    virtual ~clientSessionDelegator() = default;

    // mode: the session's role number; controlPort: the relay control port
    // that authenticated (0 when the session does not say).
    virtual void sessionConnected(uint32_t mode, uint32_t gameId, uint16_t controlPort) = 0;
    virtual void sessionClosed() = 0;
    virtual void uploadError(int32_t code, const std::string& eventName, int32_t secondCode,
                             const std::string& message) = 0;
    virtual void uploadMessage(uint32_t code, const std::string& eventName, const std::string& message) = 0;
};

}  // namespace zvproxy
