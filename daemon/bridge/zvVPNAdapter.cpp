#include "daemon/bridge/zvVPNAdapter.h"

#include <pthread.h>

#include <map>

#include "daemon/bridge/secretMask.h"
#include "daemon/bridge/systemLog.h"

namespace zvproxy {

int engineEventStatus(const std::string& name) {
    static const std::map<std::string, int> kTable = {
        {"IDLE", 0},
        {"CONNECTING", 1},
        {"AUTHING", 2},
        {"CONFIG_VPN", 3},
        {"CONNECTED", 4},
        {"PAUSE", 5},
        {"RESUME", 6},
        {"LOGOUT", 7},
        {"NETWOR_CORRUPT", 8},
        {"FORCE_OFFLINE", 9},
        {"FORCE OFFLINE", 9},
        {"STOPPED", 10},
        {"CONNECT_FAILED", 11},
        {"AUTH_FAILED", 12},
        {"CONFIG_VPN_FAILED", 13},
        {"CONNECTING_TIMEOUT", 14},
        {"AUTHING_TIMEOUT", 15},
        {"CONFIG_VPN_TIMEOUT", 16},
        {"CONNECTED_TIMEOUT", 17},
        {"LOGOUT_TIMEOUT", 18},
        {"UNRECONGNISE_STATE", 19},
        {"DISCONNECTED", 20},
        {"ZVPROXY_FAILED", 21},
    };
    auto found = kTable.find(name);
    return found == kTable.end() ? 22 : found->second;
}

namespace {

// The document as the engine gets it: pretty-printed JSON. Text that is not a
// JSON object gives the empty text, which the engine rejects.
std::string engineText(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return {};
    }
    return jsonText(doc, true);
}

}  // namespace

ZVVPNAdapter::ZVVPNAdapter(EngineFactory factory) : m_factory(std::move(factory)) {}

ZVVPNAdapter::~ZVVPNAdapter() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

ZVProxyClient* ZVVPNAdapter::proxyClient() {
    ZVProxyClient* bridge = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_proxyClient == nullptr) {
            m_bridges.push_back(std::make_unique<ZVProxyClient>(this, m_factory));
            m_proxyClient = m_bridges.back().get();
        }
        bridge = m_proxyClient;
    }
    bridge->initial();
    return bridge;
}

ZVProxyClient* ZVVPNAdapter::currentBridge() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_proxyClient;
}

void ZVVPNAdapter::connectWithConfig(const std::string& startJson) {
    std::string text = engineText(startJson);
    std::string masked = text.empty() ? std::string() : maskedDocument(text);
    SystemLog::writef("configJson: %s", masked.c_str());
    if (m_listener != nullptr) {
        m_listener->clientAccParamsMessage("startParams:" + masked);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_running;
    ++m_threadsBusy;
    m_threads.emplace_back([this, text] {
        pthread_setname_np(pthread_self(), "tunStart");
        proxyClient()->start(text);
        {
            std::lock_guard<std::mutex> done(m_mutex);
            --m_running;
            m_idle.notify_all();
        }
        // Told after the count went down, so that a stop request that finds
        // no run left and this report cannot both miss the end.
        if (m_listener != nullptr) {
            m_listener->clientEngineEnded();
        }
        std::lock_guard<std::mutex> done(m_mutex);
        --m_threadsBusy;
        m_idle.notify_all();
    });
}

void ZVVPNAdapter::disconnect() {
    if (ZVProxyClient* bridge = currentBridge()) {
        bridge->stop();
    }
}

void ZVVPNAdapter::deInitial() {
    ZVProxyClient* bridge = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge = m_proxyClient;
        m_proxyClient = nullptr;
    }
    if (bridge != nullptr) {
        bridge->deInitial();
    }
}

bool ZVVPNAdapter::startCn2WithConfig(const std::string& divertJson) {
    ZVProxyClient* bridge = currentBridge();
    return bridge != nullptr && bridge->startDivert(engineText(divertJson));
}

std::string ZVVPNAdapter::getVpnGw4Address() {
    ZVProxyClient* bridge = currentBridge();
    return bridge == nullptr ? std::string() : bridge->getConnectInfo().gateway4;
}

bool ZVVPNAdapter::engineRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running > 0;
}

bool ZVVPNAdapter::waitEngineIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [this] { return m_running == 0 && m_threadsBusy == 0; });
}

void ZVVPNAdapter::pause() {
    if (ZVProxyClient* bridge = currentBridge()) {
        bridge->pause();
    }
}

void ZVVPNAdapter::resumeWithLocalIp(const std::string& address) {
    if (ZVProxyClient* bridge = currentBridge()) {
        bridge->resume(address);
    }
}

void ZVVPNAdapter::clientEventName(const std::string& name, int64_t code, const std::string& message) {
    int status = engineEventStatus(name);
    if (m_listener != nullptr) {
        m_listener->clientEvent(status, name, code, message);
    }
    SystemLog::writef("事件 eventName:%s code:%lld message:%s", name.c_str(), static_cast<long long>(code),
                      message.c_str());
}

void ZVVPNAdapter::clientLogMessage(const std::string& line) {
    if (m_listener != nullptr) {
        m_listener->clientLogMessage(line);
    }
}

void ZVVPNAdapter::clientPingData(const std::string& text) {
    if (m_listener != nullptr) {
        m_listener->clientPingData(text);
    }
}

void ZVVPNAdapter::clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                            const std::string& area, bool isTry) {
    if (m_listener != nullptr) {
        m_listener->clientReceivedUploadData(code, msg, ip, area, isTry);
    }
}

void ZVVPNAdapter::resetSettings() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionName.clear();
}

std::string ZVVPNAdapter::sessionName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionName;
}

}  // namespace zvproxy
