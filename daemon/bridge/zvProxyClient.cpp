/*
 * Puts one engine client, made by the given factory, behind an initialised flag and turns what it
 * reports into delegate calls. Requests go down to the engine client, while events and log lines
 * come back through two lambdas and are sorted by event name. The mutex covers only the flag and
 * is released before the engine client is called, so a long engine call does not block other
 * callers. Pausing, resuming, diverting and querying need initial() first and otherwise give false
 * or an empty result; start() makes that call itself.
 */
#include "daemon/bridge/zvProxyClient.h"

#include <rapidjson/document.h>

#include "daemon/bridge/systemLog.h"

namespace zvproxy {

ZVProxyClient::ZVProxyClient(ZVVPNClientDelegate* delegate, const EngineFactory& factory)
    : m_delegate(delegate) {
    // The lambda keeps a raw this, so the object must stay in place for as long as the engine
    // client can raise events. The delegate is already set when the factory runs.
    EngineClient::EventCallback callback = [this](EngineEvent& event) { onUploadEvent(event); };
    m_client = factory(callback);
}

ZVProxyClient::~ZVProxyClient() = default;

bool ZVProxyClient::initialised() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialised;
}

void ZVProxyClient::initial() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_initialised) {
            return;
        }
        // Set under the lock before the engine client does its own set-up, so of two callers at
        // once only one goes on. The other returns immediately, perhaps before that set-up has
        // finished.
        m_initialised = true;
    }
    m_client->initial([this](const std::string& line) { onLogMessage(line); });
}

bool ZVProxyClient::start(const std::string& config) {
    if (!initialised()) {
        initial();
    }
    return m_client->start(config, {});
}

void ZVProxyClient::stop() {
    // Passed on whatever the flag says, unlike pause and resume.
    m_client->stop();
}

bool ZVProxyClient::pause() {
    return initialised() && m_client->pause();
}

bool ZVProxyClient::resume(const std::string& localAddress) {
    return initialised() && m_client->resume(localAddress);
}

bool ZVProxyClient::startDivert(const std::string& config) {
    return initialised() && m_client->startDivert(config);
}

EngineConnectInfo ZVProxyClient::getConnectInfo() {
    if (!initialised()) {
        return {};
    }
    return m_client->getConnectInfo();
}

void ZVProxyClient::deInitial() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_initialised) {
            return;
        }
        // Cleared first, so later pause, resume and query calls are turned away before the engine
        // client is taken down. A second call finds the flag down and does nothing.
        m_initialised = false;
    }
    m_client->deInitial();
}

void ZVProxyClient::onUploadEvent(EngineEvent& event) {
    if (m_delegate == nullptr) {
        return;
    }
    const std::string& name = event.eventName;
    int64_t code = static_cast<int64_t>(event.code);
    if (name == "ADDITIONAL_NODE_UPLOAD") {
        m_delegate->clientPingData(event.text);
    } else if (name == "MULTI_AREA_TRYACC_EVENT" || name == "MULTI_AREA_QUALITY_EVENT") {
        // In this form event.message takes the ip place and the area stays empty; the last
        // argument tells a try from a quality report.
        m_delegate->clientReceivedUploadData(code, event.text, event.message, "",
                                             name == "MULTI_AREA_TRYACC_EVENT");
    } else if (name == "MULTI_LINK_AREA_TRYACC_EVENT" || name == "MULTI_LINK_AREA_QUALITY_EVENT") {
        rapidjson::Document doc;
        doc.Parse(event.text.c_str(), event.text.size());
        std::string ip;
        std::string area;
        // Text that is not a JSON object leaves ip and area empty, and the event is still
        // reported. HasMember comes first because operator[] on a missing member is an assertion
        // failure in rapidjson.
        if (!doc.HasParseError() && doc.IsObject()) {
            if (doc.HasMember("address") && doc["address"].IsString()) {
                ip = doc["address"].GetString();
            }
            if (doc.HasMember("area") && doc["area"].IsString()) {
                area = doc["area"].GetString();
            }
        }
        // The raw text goes along only with a non-zero code. Code 0 with address "A" and area "B"
        // arrives as an empty message, "A" and "B".
        m_delegate->clientReceivedUploadData(code, code != 0 ? event.text : std::string(), ip, area,
                                             name == "MULTI_LINK_AREA_TRYACC_EVENT");
    } else {
        m_delegate->clientEventName(name, code, event.text);
    }
    SystemLog::writef("eventName = %s, eventMsg = %s", name.c_str(), event.text.c_str());
}

void ZVProxyClient::onLogMessage(const std::string& line) {
    if (m_delegate != nullptr) {
        m_delegate->clientLogMessage(line);
    }
}

}  // namespace zvproxy
