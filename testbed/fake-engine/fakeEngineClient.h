#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/bridge/engineClient.h"

namespace zvproxy {

// An engine that touches nothing of the system: start reports "CONNECTING",
// then "CONNECTED" with the gateway 10.10.10.1, waits for stop and reports
// "IDLE". A start text that is not a JSON object gives "CONFIG_VPN_FAILED".
// Each divert document it gets is logged as "start divert:<document>".
// Used by the tests and by the daemon when its settings choose it.
class FakeEngineClient : public EngineClient {
  public:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> starts;
        std::vector<std::string> diverts;
        int stops = 0;
        int deInitials = 0;
        int initials = 0;
    };

    FakeEngineClient(EventCallback callback, std::shared_ptr<Record> record = std::make_shared<Record>());

    bool start(const std::string& config, const ProtectCallback& protect) override;
    void stop() override;
    void initial(const LogCallback& log) override;
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool startDivert(const std::string& divertConfig) override;
    void deInitial() override;
    EngineConnectInfo getConnectInfo() override;

    static EngineFactory factory(std::shared_ptr<Record> record = std::make_shared<Record>());

  private:
    void report(uint32_t code, const std::string& name);
    void log(const std::string& line);

    EventCallback m_callback;
    LogCallback m_log;
    std::shared_ptr<Record> m_record;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_running = false;
    bool m_stopRequested = false;
    bool m_connected = false;
};

}  // namespace zvproxy
