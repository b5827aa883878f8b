/*
 * Keeps the control sessions of one game in a map and hands them lifecycle calls, interface events
 * and new flows. Stop, pause, resume and network changes reach the whole map, while interface
 * events go to the "tunnel" session alone. A new flow is matched to a session by its type, and the
 * transport that session creates goes back to the caller, or null when no session serves the flow.
 */
#include "daemon/client/engineSessionManager.h"

#include <exception>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

EngineSessionManager::EngineSessionManager(uint32_t gameId) : m_gameId(gameId) {}

void EngineSessionManager::addControlSession(const std::string& outTag,
                                             const std::shared_ptr<ControlBase>& session) {
    if (!session) {
        return;
    }
    auto it = m_sessions.find(outTag);
    if (it == m_sessions.end()) {
        m_sessions.emplace(outTag, session);
        return;
    }
    // The old session is held here so that it survives the overwrite of its map entry. It is
    // stopped only after the new one is in place, so a lookup made during that stop already finds
    // the new session.
    std::shared_ptr<ControlBase> replaced = it->second;
    it->second = session;
    // Registering the same session again under its tag must not stop it, hence the comparison.
    if (replaced && replaced != session) {
        PLOG_DEBUG("control session %s replaced, stop the old one", outTag.c_str());
        try {
            replaced->stop();
        } catch (const std::exception& e) {
            PLOG_ERROR("stop replaced control session failed, message:%s", e.what());
        }
    }
}

std::shared_ptr<ControlBase> EngineSessionManager::find(const std::string& outTag) const {
    auto it = m_sessions.find(outTag);
    return it == m_sessions.end() ? nullptr : it->second;
}

void EngineSessionManager::stop() {
    std::exception_ptr first;
    // With three sessions where the second throws, the third is still stopped and the second's
    // exception leaves at the end. The sessions stay in the map, so find still returns them
    // afterwards.
    for (auto& [tag, session] : m_sessions) {
        try {
            session->stop();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

void EngineSessionManager::pause() {
    // The tunnel goes ahead of the map's key order. The loop below reaches it again, so its pause
    // has to tolerate a second call.
    if (auto tunnel = find("tunnel")) {
        tunnel->pause();
    }
    for (auto& [tag, session] : m_sessions) {
        session->pause();
    }
}

void EngineSessionManager::resume() {
    if (auto tunnel = find("tunnel")) {
        tunnel->resume("");
    }
    for (auto& [tag, session] : m_sessions) {
        session->resume("");
    }
}

void EngineSessionManager::setTarget(const std::shared_ptr<IntermediaryBase>& target) {
    MessagePost::setTarget(target);
    auto tunnel = find("tunnel");
    if (!tunnel) {
        PLOG_ERROR("tunnel session is nullptr, set intermediary failed");
        return;
    }
    // A control session need not be a poster, so the cast decides. A tunnel registered after this
    // call does not get the target from here.
    if (auto* poster = dynamic_cast<MessagePost*>(tunnel.get())) {
        poster->setTarget(target);
    }
}

void EngineSessionManager::tunConnected(BufferPtr buffer) {
    auto tunnel = find("tunnel");
    if (!tunnel) {
        PLOG_ERROR("tunConnected failed, tunnel type is nullptr");
        return;
    }
    tunnel->tunConnected(std::move(buffer));
}

void EngineSessionManager::tunError(BufferPtr buffer) {
    auto tunnel = find("tunnel");
    if (!tunnel) {
        PLOG_ERROR("tunError failed, tunnel type is nullptr");
        return;
    }
    tunnel->tunError(std::move(buffer));
}

void EngineSessionManager::networkChanged(bool cellular) {
    for (auto& [tag, session] : m_sessions) {
        session->networkChanged(cellular ? 1 : 0);
    }
}

std::shared_ptr<ControlBase> EngineSessionManager::sessionFor(const EndPointAdapter& flow, const char* kind) {
    const std::string tag = flow.getType();
    if (auto own = find(tag)) {
        return own;
    }
    // A "cn2_download" flow without its own session tries "local" only: if that is absent too, the
    // result is null, with no second try at "tunnel". The kind text serves the log alone.
    const char* fallback = tag == "cn2_download" ? "local" : "tunnel";
    auto session = find(fallback);
    if (session) {
        PLOG_DEBUG("%s control session is nullptr, create default %s session", tag.c_str(), kind);
    } else {
        PLOG_ERROR("%s control session is nullptr, create %s session failed", tag.c_str(), kind);
    }
    return session;
}

std::shared_ptr<OutputTransportBase> EngineSessionManager::createTcpSession(EndPointAdapter flow,
                                                                            EndPointAdapter peer) {
    auto session = sessionFor(flow, "tcp");
    return session ? session->createTcpSession(flow, peer) : nullptr;
}

std::shared_ptr<OutputTransportBase> EngineSessionManager::createUdpSession(EndPointAdapter flow,
                                                                            EndPointAdapter peer) {
    auto session = sessionFor(flow, "udp");
    return session ? session->createUdpSession(flow, peer) : nullptr;
}

std::shared_ptr<OutputTransportBase> EngineSessionManager::createIcmpSession(EndPointAdapter flow,
                                                                             EndPointAdapter peer) {
    auto session = sessionFor(flow, "icmp");
    return session ? session->createIcmpSession(flow, peer) : nullptr;
}

}  // namespace zvproxy
