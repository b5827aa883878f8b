#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/messagePost.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/session/control/controlBase.h"

namespace zvproxy {

// The control sessions of one game, one per outTag, and the one place where
// a new flow's outTag becomes an output transport. Engine thread only.
//
// Resolution: the session of the flow's outTag; else the fallback ("local"
// for a TCP or UDP "cn2_download" flow, "tunnel" for everything else); else
// the first session, in ascending outTag order, that answers.
//
// A session registered under an outTag that already has another one replaces
// it, and the replaced session is stopped: nothing would stop it later, so it
// would otherwise go on reconnecting after the engine has stopped.
class ControlSessionManager : public MessagePost {
  public:
    explicit ControlSessionManager(uint32_t gameId) : m_gameId(gameId) {}
    ~ControlSessionManager() = default;

    void setTarget(const std::shared_ptr<IntermediaryBase>& target) override;

    // An empty pointer is ignored; otherwise replaces (and stops) what the tag
    // held. The same session registered again keeps running.
    void addControlSession(const std::string& outTag, std::shared_ptr<ControlBase> session);

    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter destination,
                                                          EndPointAdapter source);
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter destination,
                                                          EndPointAdapter source);
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter destination,
                                                           EndPointAdapter source);

    // Every session is asked to stop even when one of them throws, and the
    // table is emptied; the first failure is rethrown once all have been asked.
    void stop();
    void pause();
    void resume();
    void networkChanged(uint8_t networkType);
    void updateHeartBeat();
    void tunConnected(BufferPtr& buffer);
    void tunError(BufferPtr& buffer);

    uint32_t getGameId() const { return m_gameId; }
    std::shared_ptr<ControlBase> getSession(const std::string& outTag) const;
    size_t size() const { return m_sessions.size(); }

  private:
    using Create = std::shared_ptr<OutputTransportBase> (ControlBase::*)(EndPointAdapter, EndPointAdapter);
    std::shared_ptr<OutputTransportBase> resolve(const EndPointAdapter& destination,
                                                 const EndPointAdapter& source, Create create,
                                                 const char* kind, bool downloadRule);

    uint32_t m_gameId;
    std::map<std::string, std::shared_ptr<ControlBase>> m_sessions;
};

}  // namespace zvproxy
