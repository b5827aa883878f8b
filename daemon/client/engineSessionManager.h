#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "daemon/common/messagePost.h"
#include "daemon/session/control/controlBase.h"

namespace zvproxy {

// The control sessions of one game, by outTag. Engine thread only.
//
// A session registered under an outTag that already has one replaces it, and
// the replaced session is stopped: nothing would stop it later, so it would
// otherwise go on reconnecting after the engine has stopped.
class EngineSessionManager : public MessagePost {
  public:
    explicit EngineSessionManager(uint32_t gameId);
    virtual ~EngineSessionManager() = default;

    uint32_t gameId() const { return m_gameId; }

    // A null session is ignored.
    void addControlSession(const std::string& outTag, const std::shared_ptr<ControlBase>& session);
    std::shared_ptr<ControlBase> find(const std::string& outTag) const;
    size_t size() const { return m_sessions.size(); }

    // Every session is asked to stop even when one of them throws; the first
    // failure is rethrown once all have been asked.
    void stop();
    void pause();
    void resume();

    // The target is handed on to the "tunnel" session when it posts messages.
    void setTarget(const std::shared_ptr<IntermediaryBase>& target) override;

    void tunConnected(BufferPtr buffer);
    void tunError(BufferPtr buffer);
    void networkChanged(bool cellular);

    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter flow, EndPointAdapter peer);
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter flow, EndPointAdapter peer);
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter flow, EndPointAdapter peer);

  private:
    // The session that serves a flow's outTag: its own, else "local" for the
    // dedicated download line and "tunnel" for everything else.
    std::shared_ptr<ControlBase> sessionFor(const EndPointAdapter& flow, const char* kind);

    uint32_t m_gameId;
    std::map<std::string, std::shared_ptr<ControlBase>> m_sessions;
};

}  // namespace zvproxy
