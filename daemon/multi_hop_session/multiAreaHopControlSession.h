#pragma once

#include <cstdint>
#include <string>

#include "daemon/multi_hop_session/hopControlSession.h"

namespace zvproxy {

// The multi-hop session of one area of a multi-area acceleration: a hop
// session to the entry node of the area's path, registered under the area's
// name, whose flows are the ones the split rules give that name. Its events
// go to the app as try-acceleration records of the area; it logs in with the
// main session's auth token and the area as shunt identifier, starts its
// multi-link children from its own path table, and does not announce itself
// to the engine client. A refused login or a forced logout stops it; a
// time-out is reported and the session goes on trying.
class MultiAreaHopControlSession : public HopControlSession {
  public:
    static constexpr uint32_t kMultiAreaMode = 6;

    MultiAreaHopControlSession(clientSessionDelegator* delegator, IoPtr io, uint32_t gameId,
                               const std::string& area);
    ~MultiAreaHopControlSession() override;

    void onAuthSuccess() override;
    void tunConnected(BufferPtr buffer) override;
    void tunError(BufferPtr buffer) override;
    void onForceOffline() override;
    void onAuthFailed(uint32_t code, const std::string& message) override;
    void reportEvent(uint32_t code, const std::string& eventName) override;

    const std::string& area() const { return m_area; }

  protected:
    void startMultiLink() override;
    void composeShuntIdentifier() override;
    void composeAuthToken() override;
    void record(uint32_t code, const std::string& eventName);
};

}  // namespace zvproxy
