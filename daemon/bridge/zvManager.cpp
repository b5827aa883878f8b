/*
 * Turns app requests and engine events into one state number, m_accStatus, and writes JSON
 * messages for the app to the channel. connectWithConfig stores both documents and the local
 * network, then starts the adapter. Events come back through clientEvent, which updates the state,
 * hands over the divert document on event 4 and posts a record when the event name changes.
 * disconnect drops the stored data and asks the adapter to stop; finishStopWithoutEngine closes
 * the state when no event will. State changes and their status records are made under m_mutex.
 */
#include "daemon/bridge/zvManager.h"

#include "daemon/bridge/secretMask.h"
#include "daemon/bridge/systemLog.h"

namespace zvproxy {

namespace {

std::string quoted(const std::string& text) {
    // The value points into text without copying it, which holds because it is serialised before
    // the function returns.
    rapidjson::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return jsonText(value, false);
}

// Accepts only a JSON object. Broken text or an array such as [1] gives nothing, so
// connectWithConfig passes on an empty start text, or getCn2ConfigDict later answers nothing.
std::optional<std::string> objectText(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return std::nullopt;
    }
    return jsonText(doc, false);
}

}  // namespace

ZVManager::ZVManager(Parts parts) : m_parts(parts) {}

int ZVManager::accStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accStatus;
}

std::string ZVManager::eventName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eventName;
}

void ZVManager::writeText(const char* identifier, const std::string& text) {
    m_parts.channel->write(identifier, quoted(text));
}

void ZVManager::clearMessage() {
    m_parts.channel->clear();
}

// Reads m_accStatus without locking, so the callers here hold m_mutex, which also keeps the
// records in the order of the state changes. Absent parts are left out: in state 3 with no name,
// code 0 and no message, the record holds only the status 3.
void ZVManager::postStatusChange(const std::string* name, int64_t code, const std::string* message) {
    rapidjson::Document record(rapidjson::kObjectType);
    auto& a = record.GetAllocator();
    record.AddMember("status", m_accStatus, a);
    if (name != nullptr) {
        record.AddMember("eventName", rapidjson::Value(name->c_str(), a), a);
    }
    if (code != 0) {
        record.AddMember("code", static_cast<int64_t>(code), a);
    }
    if (message != nullptr && !message->empty()) {
        // Event messages are often texts the sessions built from documents.
        const std::string safe = maskSecretsInLine(*message);
        record.AddMember("message", rapidjson::Value(safe.c_str(), a), a);
    }
    const std::string text = jsonText(record, false);
    // The channel keeps only the latest record; the log keeps every one.
    SystemLog::writef("status: %s", text.c_str());
    m_parts.channel->write(kAccStatusChangeMessageNotification, text);
}

ZVManager::LocalNetwork ZVManager::queryLocalNetwork() {
    LocalNetwork network;
    network.address = m_parts.network->getLocalIp();
    network.dnsServers = m_parts.network->getAllSystemDns();
    return network;
}

void ZVManager::connectWithConfig(const std::string& startJson, const std::string& cn2Json) {
    // Read before the engine starts: once it runs, the resolver holds the
    // tunnel's own server and the divert document would send "local" names
    // there.
    LocalNetwork network = queryLocalNetwork();
    std::string start;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clearMessage();
        m_accStatus = 3;
        // Cleared so that the first event of the new run counts as a change even if it has the
        // same name as the last event of the previous run.
        m_eventName.clear();
        postStatusChange(nullptr, 0, nullptr);
        m_accConfig = objectText(startJson);
        m_cn2Config = objectText(cn2Json);
        m_localNetwork = std::move(network);
        start = m_accConfig.value_or(std::string());
    }
    m_parts.adapter->connectWithConfig(start);
}

void ZVManager::disconnect() {
    // The record goes out before the engine is asked to stop: the engine may
    // report "IDLE" at once on its own thread, and that record must be the
    // last one, or the app would be left showing "disconnecting".
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accStatus = 4;
        postStatusChange(nullptr, 0, nullptr);
        m_accConfig.reset();
        m_cn2Config.reset();
        m_localNetwork.reset();
        stopListenNetworkChange();
    }
    m_parts.adapter->disconnect();
    // With no run left nothing will report "IDLE" (the engine ended after a
    // failure or a time-out, or never ran); a run still on its thread tells
    // its end through clientEngineEnded.
    if (!m_parts.adapter->engineRunning()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        finishStopWithoutEngine();
    }
}

// Both disconnect and clientEngineEnded may get here for the same stop. The first finds state 4,
// sets 2 and posts "IDLE"; the second finds 2 and returns, so the record is not sent twice. An
// "IDLE" event that has already set 2 has the same effect.
void ZVManager::finishStopWithoutEngine() {
    if (m_accStatus != 4) {
        return;
    }
    m_accStatus = 2;
    m_eventName = "IDLE";
    postStatusChange(&m_eventName, 0, nullptr);
}

void ZVManager::clientEngineEnded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    finishStopWithoutEngine();
}

bool ZVManager::stopEngineBeforeQuit(std::chrono::milliseconds timeout) {
    if (!m_parts.adapter->engineRunning()) {
        return true;
    }
    SystemLog::write("wlm-helper: stopping the engine before quitting");
    // A stop that reaches the engine before its run has begun is lost, so it
    // is asked again until the run ends.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // At least one stop is asked, even with a zero timeout. The deadline is checked only between
    // rounds, so the call can overrun it: with 1200 ms and waits that last their full 500 ms, the
    // checks near 500 and 1000 go on and the third round ends near 1500.
    do {
        disconnect();
        if (m_parts.adapter->waitEngineIdle(std::chrono::milliseconds(500))) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::optional<std::string> ZVManager::getMessageObj(const std::string& identifier) {
    return m_parts.channel->read(identifier);
}

std::string ZVManager::getVpnGw4Address() {
    return m_parts.adapter->getVpnGw4Address();
}

// Takes m_mutex itself, so it must be called without it. The state is copied out first, so the
// network query, the JSON work and the channel write run unlocked.
std::optional<std::string> ZVManager::getCn2ConfigDict() {
    std::optional<std::string> cn2;
    std::optional<LocalNetwork> network;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cn2 = m_cn2Config;
        network = m_localNetwork;
    }
    if (!cn2) {
        return std::nullopt;
    }
    if (!network) {
        network = queryLocalNetwork();
    }
    rapidjson::Document doc;
    doc.Parse(cn2->c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        return std::nullopt;
    }
    auto& a = doc.GetAllocator();
    const std::vector<std::string>& dns = network->dnsServers;
    std::string local = network->address;
    if (local.empty()) {
        local = "0.0.0.0";
    }
    rapidjson::Value server(rapidjson::kObjectType);
    server.AddMember("localaddress", rapidjson::Value(local.c_str(), a), a);
    server.AddMember("mark", 0, a);
    rapidjson::Value servers(rapidjson::kArrayType);
    for (const auto& address : dns) {
        servers.PushBack(rapidjson::Value(address.c_str(), a), a);
    }
    if (dns.empty()) {
        servers.PushBack(rapidjson::Value("0.0.0.0", a), a);
    }
    server.AddMember("localdnsservers", servers, a);
    server.AddMember("localdnsserver", rapidjson::Value(dns.empty() ? "0.0.0.0" : dns.front().c_str(), a), a);
    rapidjson::Value localObject(rapidjson::kObjectType);
    localObject.AddMember("server", server, a);
    if (doc.HasMember("local")) {
        // AddMember does not replace an existing name, so without the removal the document would
        // carry "local" twice.
        doc.RemoveMember("local");
    }
    doc.AddMember("local", localObject, a);
    std::string completed = jsonText(doc, true);
    // Only this masked copy goes to the log and the app; the caller gets the unmasked text,
    // because the engine needs the real values.
    std::string masked = maskedDocument(completed);
    SystemLog::writef("cn2Config:%s", masked.c_str());
    writeText(kAccConfigParamsNotification, "cn2Params:" + masked);
    return completed;
}

// Maps the engine's event numbers to the state: 1 to 3 give 3, 4 gives 1, and 0 or 5 to 21 give 2.
// Any other number, such as 22, leaves the state as it was, though its name is still recorded. The
// engine's 4 is thus not the 4 that disconnect stores in m_accStatus.
void ZVManager::clientEvent(int status, const std::string& name, int64_t code, const std::string& message) {
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = m_eventName;
        m_eventName = name;
        if (status >= 1 && status <= 3) {
            m_accStatus = 3;
        } else if (status == 4) {
            m_accStatus = 1;
            startListenNetworkChange();
        } else if (status == 0 || (status >= 5 && status <= 21)) {
            m_accStatus = 2;
        }
    }
    // The lock is released by now: getCn2ConfigDict takes it again, and the adapter may report
    // back on this thread.
    if (status == 4) {
        if (auto divert = getCn2ConfigDict()) {
            bool ok = m_parts.adapter->startCn2WithConfig(*divert);
            postVPNLogMessage(ok ? "开启分流成功" : "开启分流失败");
        } else {
            postVPNLogMessage("没有分流配置文件");
        }
    } else if (status == 0) {
        m_parts.adapter->deInitial();
        std::lock_guard<std::mutex> lock(m_mutex);
        stopListenNetworkChange();
    } else if (status >= 9 && status <= 21) {
        // Calls the adapter directly, not this class's disconnect: the state stays 2, with no step
        // through 4, and the stored documents are kept.
        m_parts.adapter->disconnect();
        std::lock_guard<std::mutex> lock(m_mutex);
        stopListenNetworkChange();
    }
    // Compared by name only, so a repeated name posts nothing even if its code or message differs.
    if (name != previous) {
        std::lock_guard<std::mutex> lock(m_mutex);
        postStatusChange(&name, code, &message);
    }
}

void ZVManager::clientLogMessage(const std::string& line) {
    if (line.empty()) {
        return;
    }
    std::string safe = maskSecretsInLine(line);
    SystemLog::writef("日志：%s", safe.c_str());
    writeText(kAccLogMessageNotification, safe);
}

void ZVManager::clientAccParamsMessage(const std::string& text) {
    if (!text.empty()) {
        writeText(kAccConfigParamsNotification, text);
    }
}

void ZVManager::clientPingData(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    // The order of the tests matters: indexing a RapidJSON object by a name it lacks is an
    // assertion failure, so HasMember must come before the type and value checks.
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("eventName") ||
        !doc["eventName"].IsString() ||
        std::string(doc["eventName"].GetString()) != "DELAY_DETECTION_CURRENT") {
        return;
    }
    SystemLog::writef("ping: %s", text.c_str());
    maskSecrets(doc, doc.GetAllocator());
    m_parts.channel->write(kAccPingResultNotification, jsonText(doc, false));
}

void ZVManager::clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                         const std::string& area, bool isTry) {
    rapidjson::Document record(rapidjson::kObjectType);
    auto& a = record.GetAllocator();
    record.AddMember("code", static_cast<int64_t>(code), a);
    // The allocator makes the record copy the text; the masked string is a temporary that is gone
    // after this statement.
    record.AddMember("msg", rapidjson::Value(maskSecretsInLine(msg).c_str(), a), a);
    record.AddMember("ip", rapidjson::Value(maskSecretsInLine(ip).c_str(), a), a);
    record.AddMember("area", rapidjson::Value(area.c_str(), a), a);
    record.AddMember("isTry", isTry, a);
    m_parts.channel->write(kAccUploadDataNotification, jsonText(record, false));
}

void ZVManager::postVPNLogMessage(const std::string& text) {
    if (m_parts.mainQueue == nullptr) {
        return;
    }
    MessageChannel* channel = m_parts.channel;
    // Captures the channel pointer and a masked copy of the text, not the manager, so the channel
    // must stay alive until the queue has run or dropped the item.
    m_parts.mainQueue->postAfter(m_parts.logDelay, [channel, text = maskSecretsInLine(text)] {
        channel->write(kAccLogMessageNotification, quoted(text));
    });
}

// Called with m_mutex held.
void ZVManager::startListenNetworkChange() {
    // m_watching makes a repeated event 4 harmless: the watch is started once until
    // stopListenNetworkChange clears the flag.
    if (m_parts.watch == nullptr || m_watching) {
        return;
    }
    m_watching = true;
    m_parts.watch->start([this](int status) { networkStatusChanged(status); });
}

// Called with m_mutex held.
void ZVManager::stopListenNetworkChange() {
    if (m_parts.watch == nullptr || !m_watching) {
        return;
    }
    m_watching = false;
    m_parts.watch->stop();
}

// Runs on the watch's thread and must not take m_mutex: stopListenNetworkChange holds it while
// NetlinkNetworkWatch::stop joins that thread, so each would wait for the other.
void ZVManager::networkStatusChanged(int status) {
    if (status == 0) {
        SystemLog::write("No network connection");
    } else if (status == 2) {
        SystemLog::write("Connected via WiFi");
    } else if (status == 1) {
        SystemLog::write("Connected via Cellular Data");
    }
    postVPNLogMessage("网络切换>" + std::to_string(status));
}

}  // namespace zvproxy
