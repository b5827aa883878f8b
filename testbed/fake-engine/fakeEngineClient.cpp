#include "testbed/fake-engine/fakeEngineClient.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <thread>

namespace zvproxy {

FakeEngineClient::FakeEngineClient(EventCallback callback, std::shared_ptr<Record> record)
    : m_callback(std::move(callback)), m_record(std::move(record)) {}

FakeEngineClient::~FakeEngineClient() {
    std::lock_guard<std::mutex> lock(m_record->mutex);
    ++m_record->destroyed;
}

bool FakeEngineClient::start(const std::string& config, const ProtectCallback& protect) {
    std::chrono::milliseconds tail{0};
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->order.push_back("begin");
        m_record->threads.push_back(std::this_thread::get_id());
        tail = m_record->tailAfterIdle;
    }
    const bool result = run(config, protect);
    std::this_thread::sleep_for(tail);
    std::lock_guard<std::mutex> lock(m_record->mutex);
    m_record->order.push_back("end");
    return result;
}

EngineFactory FakeEngineClient::factory(std::shared_ptr<Record> record) {
    return [record](const EventCallback& callback) -> std::unique_ptr<EngineClient> {
        return std::make_unique<FakeEngineClient>(callback, record);
    };
}

void FakeEngineClient::report(uint32_t code, const std::string& name) {
    if (!m_callback) {
        return;
    }
    EngineEvent event;
    event.code = code;
    event.eventName = name;
    m_callback(event);
}

void FakeEngineClient::log(const std::string& line) {
    if (m_log) {
        m_log(line);
    }
}

bool FakeEngineClient::run(const std::string& config, const ProtectCallback&) {
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->starts.push_back(config);
    }
    rapidjson::Document doc;
    doc.Parse(config.c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        report(201010, "CONFIG_VPN_FAILED");
        log("parse proxy vpn config failed\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            return false;  // one run at a time
        }
        m_running = true;
        m_stopRequested = false;
    }
    // A test may slow the stand-in down, so that a reader of the channel
    // (which keeps only the latest status) sees every state of a run:
    // "fake_engine": {"connect_ms": N, "stop_ms": M} in the start document.
    auto delayOf = [&](const char* key) {
        if (doc.HasMember("fake_engine") && doc["fake_engine"].IsObject() &&
            doc["fake_engine"].HasMember(key) && doc["fake_engine"][key].IsUint()) {
            return std::chrono::milliseconds(std::min(doc["fake_engine"][key].GetUint(), 30000u));
        }
        return std::chrono::milliseconds(0);
    };
    const auto connectDelay = delayOf("connect_ms");
    const auto stopDelay = delayOf("stop_ms");
    log("proxy start (fake engine)\n");
    report(0, "CONNECTING");
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, connectDelay, [this] { return m_stopRequested; });
        m_connected = !m_stopRequested;
    }
    if (m_connected) {
        report(0, "CONNECTED");
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_stopRequested; });
        m_connected = false;
    }
    std::this_thread::sleep_for(stopDelay);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    report(0, "IDLE");
    log("proxy exit.\n");
    return true;
}

void FakeEngineClient::stop() {
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        ++m_record->stops;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        m_stopRequested = true;
        m_cv.notify_all();
    }
}

void FakeEngineClient::initial(const LogCallback& log) {
    m_log = log;
    std::lock_guard<std::mutex> lock(m_record->mutex);
    ++m_record->initials;
}

bool FakeEngineClient::startDivert(const std::string& divertConfig) {
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->diverts.push_back(divertConfig);
    }
    // What it got, on one line, so that a test of the daemon as a process can
    // read the document the engine side received (the shell masks secrets in
    // every log line).
    rapidjson::Document doc;
    doc.Parse(divertConfig.c_str(), divertConfig.size());
    if (!doc.HasParseError() && doc.IsObject()) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        doc.Accept(writer);
        log(std::string("start divert:") + text.GetString() + "\n");
    }
    return true;
}

void FakeEngineClient::deInitial() {
    std::lock_guard<std::mutex> lock(m_record->mutex);
    ++m_record->deInitials;
}

EngineConnectInfo FakeEngineClient::getConnectInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected) {
        return {};
    }
    return {"10.10.10.2", "10.10.10.2", "10.10.10.1"};
}

}  // namespace zvproxy
