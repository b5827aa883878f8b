// What the hop and multi-link tests share: hex bytes, delegators that record
// or ignore what a session reports, the settings of a test login and the
// stopping of test nodes.

#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace zvproxy::hoptest {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The settings of a test login, from defaults: user "hopuser", no confusion.
inline ClientConfigure& useLoginSettings(const std::string& password, uint16_t mtu) {
    ClientConfigure& settings = *ClientConfigure::instance();
    settings.resetToDefaults();
    settings.username = "hopuser";
    settings.password = password;
    settings.confuse = 0;
    settings.mtu = mtu;
    return settings;
}

// Stops every node, then the echo servers (on the engine thread that runs them).
template <typename Nodes>
void stopNodes(Nodes& nodes, zvtest::EchoServers& echo) {
    for (auto& node : nodes) {
        node->stop();
    }
    echo.stop();
}

class QuietDelegator : public clientSessionDelegator {
  public:
    void sessionConnected(uint32_t, uint32_t, uint16_t) override {}
    void sessionClosed() override {}
    void uploadError(int32_t, const std::string&, int32_t, const std::string&) override {}
    void uploadMessage(uint32_t, const std::string&, const std::string&) override {}
};

// Counts connects and keeps every error and message a session reports.
class RecordingDelegator : public clientSessionDelegator {
  public:
    struct Record {
        uint32_t code;
        std::string name;
        std::string text;
    };
    void sessionConnected(uint32_t, uint32_t, uint16_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_connected;
    }
    void sessionClosed() override {}
    void uploadError(int32_t code, const std::string& name, int32_t, const std::string&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({static_cast<uint32_t>(code), name, ""});
    }
    void uploadMessage(uint32_t code, const std::string& name, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({code, name, text});
    }
    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    bool has(int32_t code, const std::string& name) const {
        for (const Record& r : records()) {
            if (r.code == static_cast<uint32_t>(code) && r.name == name) {
                return true;
            }
        }
        return false;
    }
    // Try records of the event eventName (in the JSON) with code.
    std::vector<rapidjson::Document> tries(uint32_t code, const std::string& eventName) const {
        std::vector<rapidjson::Document> found;
        for (const Record& r : records()) {
            if (r.name != "MULTI_LINK_AREA_TRYACC_EVENT" || r.code != code) {
                continue;
            }
            rapidjson::Document doc;
            doc.Parse(r.text.c_str());
            if (!doc.HasParseError() && doc["eventName"].GetString() == eventName) {
                found.push_back(std::move(doc));
            }
        }
        return found;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }
    int connected() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connected;
    }

  private:
    mutable std::mutex m_mutex;
    int m_connected = 0;
    std::vector<Record> m_records;
};

}  // namespace zvproxy::hoptest
