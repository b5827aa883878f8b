#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/singleton.h"

// The session table: every Session adds its record here, and the management
// socket's answer reads it.

namespace zvproxy {

class Observer {
  public:
    virtual ~Observer() = default;
    virtual void notify() = 0;
};

class Subject {
  public:
    virtual ~Subject() = default;

    void attach(Observer* observer) { m_observers.push_back(observer); }
    void notifyObservers() {
        for (Observer* observer : m_observers) {
            if (observer != nullptr) {
                observer->notify();
            }
        }
    }
    void clearObservers() { m_observers.clear(); }
    size_t observerCount() const { return m_observers.size(); }

  protected:
    std::vector<Observer*> m_observers;
};

// One flow's record in the session table, describing its remote side.
class SessionInfo {
  public:
    SessionInfo(std::string area, std::string remoteAddress, std::string dnsName, uint8_t protocol,
                uint16_t remotePort, time_t created, uint64_t id = 0)
        : m_id(id),
          m_area(std::move(area)),
          m_remoteAddress(std::move(remoteAddress)),
          m_dnsName(std::move(dnsName)),
          m_created(created),
          m_protocol(protocol),
          m_remotePort(remotePort) {}

    // Unique in the process while it runs; 0 for a record made outside the table.
    uint64_t getId() const { return m_id; }
    const std::string& getArea() const { return m_area; }
    // Never known for a flow of the stack: the same empty text for every record.
    const std::string& getSrcAddress() const {
        static const std::string kNone;
        return kNone;
    }
    const std::string& getRemoteAddress() const { return m_remoteAddress; }
    const std::string& getDnsName() const { return m_dnsName; }
    time_t getCreated() const { return m_created; }
    uint8_t getProtocol() const { return m_protocol; }
    uint16_t getRemotePort() const { return m_remotePort; }
    uint16_t getSrcPort() const { return m_srcPort; }
    uint32_t getRecvBytes() const { return m_recvBytes; }
    uint32_t getSendBytes() const { return m_sendBytes; }
    void addBytes(uint32_t received, uint32_t sent) {
        m_recvBytes += received;
        m_sendBytes += sent;
    }

  private:
    uint64_t m_id;
    std::string m_area;
    std::string m_remoteAddress;
    std::string m_dnsName;
    time_t m_created;
    uint8_t m_protocol;
    uint16_t m_remotePort;
    uint16_t m_srcPort = 0;
    uint32_t m_recvBytes = 0;
    uint32_t m_sendBytes = 0;
};

// The process-wide table of flow records, read by the local management
// command and emptied at engine stop. Engine thread only.
class SessionInfoManager : public Subject, public Singleton<SessionInfoManager> {
  public:
    SessionInfoManager() = default;

    // The record outlives its Session, which keeps only the record's id: a
    // weak reference would hold the record's memory (made with its count) for
    // as long as the flow lives, long after the table let it go. At the
    // sessionSize limit the oldest record gives way, so a long run keeps the
    // most recent flows without growing further.
    std::shared_ptr<SessionInfo> createSessionInfo(const std::string& type, uint32_t address, uint16_t port,
                                                   uint8_t protocol, const std::string& dnsName) {
        std::string name = dnsName;
        if (port != 53) {
            auto known = m_domains.find(address);
            if (known != m_domains.end()) {
                name = known->second;
            }
        }
        auto record = std::make_shared<SessionInfo>(type, addressText(address), name, protocol, port,
                                                    time(nullptr), ++m_lastId);
        const uint32_t limit = ClientConfigure::instance()->sessionSize;
        while (limit != 0 && m_sessions.size() >= limit) {
            m_sessions.pop_front();
        }
        m_sessions.push_back(record);
        return record;
    }

    void clear() {
        PLOG_INFO("max session size %d,siession info size:%d",
                  static_cast<int>(ClientConfigure::instance()->sessionSize),
                  static_cast<int>(m_sessions.size()));
        clearObservers();
        m_domains.clear();
        m_sessions.clear();
        m_waiting.clear();
    }

    std::list<std::shared_ptr<SessionInfo>> getSessions() const { return m_sessions; }

    // The record with this id while the table holds it, else nothing. Newest
    // first: a flow asks about its own record, most often soon after making it.
    std::shared_ptr<SessionInfo> findSessionInfo(uint64_t id) const {
        if (id == 0) {
            return nullptr;
        }
        for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
            if (*it && (*it)->getId() == id) {
                return *it;
            }
        }
        return nullptr;
    }

    void recordDomain(uint32_t address, const std::string& domain) { m_domains.emplace(address, domain); }

    // Adds to the first record that matches all four keys; nothing without one.
    // The address is not logged: the log may leave the machine.
    void updateSessionBytes(const std::string& remoteAddress, uint16_t remotePort, uint16_t srcPort,
                            uint32_t received, uint32_t sent, uint8_t protocol) {
        for (const auto& record : m_sessions) {
            if (record && record->getRemoteAddress() == remoteAddress &&
                record->getRemotePort() == remotePort && record->getProtocol() == protocol &&
                record->getSrcPort() == srcPort) {
                record->addBytes(received, sent);
                PLOG_DEBUG("update session pkg info, recvBytes:%u, sendBytes:%u, protocol:%d", received, sent,
                           static_cast<int>(protocol));
                return;
            }
        }
    }

    // {"sessionInfo":[...]} over the sessions list; with current false the
    // list is first replaced by the waiting list. Only sizes are logged.
    std::string toJson(bool current) {
        PLOG_DEBUG("session size:%d, waiting size:%d", static_cast<int>(m_sessions.size()),
                   static_cast<int>(m_waiting.size()));
        if (!current) {
            m_sessions = m_waiting;
        }
        std::string out = "{\"sessionInfo\":[";
        bool first = true;
        for (const auto& record : m_sessions) {
            if (!record) {
                continue;
            }
            if (!first) {
                out += ",";
            }
            first = false;
            out += "{\"recvBytes\":" + std::to_string(record->getRecvBytes()) +
                   ",\"sendBytes\":" + std::to_string(record->getSendBytes()) +
                   ",\"remotePort\":" + std::to_string(record->getRemotePort()) +
                   ",\"protocol\":" + std::to_string(record->getProtocol()) +
                   ",\"dns\":" + jsonText(record->getDnsName()) + ",\"area\":" + jsonText(record->getArea()) +
                   ",\"remoteAddress\":" + jsonText(record->getRemoteAddress()) + "}";
        }
        out += "]}";
        return out;
    }

    static std::string jsonText(const std::string& text) {
        std::string out = "\"";
        for (unsigned char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += "\"";
        return out;
    }

    static std::string addressText(uint32_t address) {
        return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
               std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
    }

  private:
    std::map<uint32_t, std::string> m_domains;
    std::list<std::shared_ptr<SessionInfo>> m_sessions;
    std::list<std::shared_ptr<SessionInfo>> m_waiting;
    uint64_t m_lastId = 0;
};

}  // namespace zvproxy
