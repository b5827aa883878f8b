/*
 * Turns a flow's outTag into an output transport by asking the registered sessions one after
 * another, and passes engine events on to them. The three create calls share one resolver, which
 * takes the ControlBase method to run as a member pointer and reads an empty result as "ask the
 * next session". Calls that go to the whole table walk a copy or a moved-out table, so a session
 * that calls back into the manager cannot invalidate the loop. Heartbeat updates, tun events and
 * the message target go to the session tagged "tunnel" alone.
 */
#include "daemon/session/control/controlSessionManager.h"

#include <exception>
#include <utility>
#include <vector>

#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlSession.h"

namespace zvproxy {

// Uses find rather than operator[], so asking for an unknown tag gives an empty pointer and leaves
// no empty entry behind in the table.
std::shared_ptr<ControlBase> ControlSessionManager::getSession(const std::string& outTag) const {
    auto it = m_sessions.find(outTag);
    return it == m_sessions.end() ? nullptr : it->second;
}

void ControlSessionManager::addControlSession(const std::string& outTag,
                                              std::shared_ptr<ControlBase> session) {
    if (!session) {
        return;
    }
    std::shared_ptr<ControlBase>& slot = m_sessions[outTag];
    // The new session is in the table before the old one is stopped, so a lookup made during that
    // stop already finds the replacement. Registering the same pointer twice makes replaced equal
    // to slot, and nothing is stopped.
    std::shared_ptr<ControlBase> replaced = std::exchange(slot, std::move(session));
    if (replaced && replaced != slot) {
        PLOG_DEBUG("control session %s replaced, stop the old one", outTag.c_str());
        try {
            // A std::exception from the old session's stop ends here, because the new session is
            // already registered and the caller's registration has succeeded.
            replaced->stop();
        } catch (const std::exception& e) {
            PLOG_ERROR("stop replaced control session failed, message:%s", e.what());
        }
    }
}

std::shared_ptr<OutputTransportBase> ControlSessionManager::resolve(const EndPointAdapter& destination,
                                                                    const EndPointAdapter& source,
                                                                    Create create, const char* kind,
                                                                    bool downloadRule) {
    const std::string outTag = destination.getType();
    // A session that exists but returns nothing, such as a ControlSession that is not
    // authenticated, falls through to the fallback just as a missing one does.
    if (std::shared_ptr<ControlBase> own = getSession(outTag)) {
        if (auto result = ((*own).*create)(destination, source)) {
            return result;
        }
    } else {
        PLOG_DEBUG("%s control session is nullptr, create %s session failed", outTag.c_str(), kind);
    }

    std::shared_ptr<OutputTransportBase> result;
    // With downloadRule set, "cn2_download" gives "local" and "game" gives "tunnel"; ICMP passes
    // false, so even "cn2_download" gives "tunnel" there.
    const std::string fallbackTag = (downloadRule && outTag == "cn2_download") ? "local" : "tunnel";
    std::shared_ptr<ControlBase> fallback = getSession(fallbackTag);
    if (fallback) {
        result = ((*fallback).*create)(destination, source);
    }
    if (!downloadRule && fallback) {
        PLOG_DEBUG("%s control session is nullptr, create default %s session", outTag.c_str(), kind);
    }
    // Last resort: the whole table in map order, including sessions already asked above. With
    // "local" and "tunnel" registered, "local" is asked first.
    if (!result) {
        // A copy of the table: a session asked here may change it.
        std::vector<std::pair<std::string, std::shared_ptr<ControlBase>>> sessions(m_sessions.begin(),
                                                                                   m_sessions.end());
        for (const auto& [tag, session] : sessions) {
            if (!session) {
                continue;
            }
            result = ((*session).*create)(destination, source);
            if (result) {
                PLOG_DEBUG("control session is nullptr, create %s %s session", tag.c_str(), kind);
                break;
            }
        }
    }
    if (downloadRule) {
        PLOG_DEBUG("%s control session is nullptr, create default %s session", outTag.c_str(), kind);
    }
    return result;
}

std::shared_ptr<OutputTransportBase> ControlSessionManager::createTcpSession(EndPointAdapter destination,
                                                                             EndPointAdapter source) {
    return resolve(destination, source, &ControlBase::createTcpSession, "tcp", true);
}

std::shared_ptr<OutputTransportBase> ControlSessionManager::createUdpSession(EndPointAdapter destination,
                                                                             EndPointAdapter source) {
    return resolve(destination, source, &ControlBase::createUdpSession, "udp", true);
}

std::shared_ptr<OutputTransportBase> ControlSessionManager::createIcmpSession(EndPointAdapter destination,
                                                                              EndPointAdapter source) {
    return resolve(destination, source, &ControlBase::createIcmpSession, "icmp", false);
}

void ControlSessionManager::stop() {
    // The table is emptied before any session is stopped, so code that reaches the manager during
    // a stop finds no sessions. The explicit clear is there because a moved-from map is only
    // guaranteed to be valid, not empty.
    auto sessions = std::move(m_sessions);
    m_sessions.clear();
    std::exception_ptr first;
    for (auto& [tag, session] : sessions) {
        if (!session) {
            continue;
        }
        try {
            session->stop();
        } catch (...) {
            // Only the first exception is kept; later ones are dropped so that the remaining
            // sessions still get their stop call.
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

void ControlSessionManager::pause() {
    // The "tunnel" session goes ahead of the tag order. It is also in the table, so the loop below
    // reaches it a second time, and pause has to bear being repeated; resume follows the same
    // pattern.
    if (auto tunnel = getSession("tunnel")) {
        tunnel->pause();
    }
    auto sessions = m_sessions;
    for (auto& [tag, session] : sessions) {
        if (session) {
            session->pause();
        }
    }
}

void ControlSessionManager::resume() {
    if (auto tunnel = getSession("tunnel")) {
        tunnel->resume("");
    }
    auto sessions = m_sessions;
    for (auto& [tag, session] : sessions) {
        if (session) {
            session->resume("");
        }
    }
}

void ControlSessionManager::networkChanged(uint8_t networkType) {
    auto sessions = m_sessions;
    for (auto& [tag, session] : sessions) {
        if (session) {
            session->networkChanged(networkType);
        }
    }
}

void ControlSessionManager::updateHeartBeat() {
    if (auto tunnel = getSession("tunnel")) {
        tunnel->updateHeartBeat();
    } else {
        PLOG_ERROR("updateHeartBeat failed, tunnel type is nullptr");
    }
}

void ControlSessionManager::tunConnected(BufferPtr& buffer) {
    if (auto tunnel = getSession("tunnel")) {
        tunnel->tunConnected(buffer);
    } else {
        PLOG_ERROR("tunConnected failed, tunnel type is nullptr");
    }
}

void ControlSessionManager::tunError(BufferPtr& buffer) {
    if (auto tunnel = getSession("tunnel")) {
        tunnel->tunError(buffer);
    } else {
        PLOG_ERROR("tunError failed, tunnel type is nullptr");
    }
}

void ControlSessionManager::setTarget(const std::shared_ptr<IntermediaryBase>& target) {
    MessagePost::setTarget(target);
    std::shared_ptr<ControlBase> tunnel = getSession("tunnel");
    // Without a "tunnel" session the target is kept only in the base class. addControlSession does
    // not hand it on, so the session has to be registered before this call to receive it here.
    if (!tunnel) {
        return;
    }
    // Hop sessions reach their target through the MessagePost they also are.
    if (auto post = std::dynamic_pointer_cast<MessagePost>(tunnel)) {
        post->setTarget(target);
    } else {
        PLOG_ERROR("tunnel session is nullptr, set intermediary failed");
    }
}

}  // namespace zvproxy
