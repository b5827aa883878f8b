#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/bridge/engineClient.h"

namespace zvproxy {

// An engine that touches nothing of the system: start reports "CONNECTING",
// then "CONNECTED" with the gateway 10.10.10.1, waits for stop and reports
// "IDLE". A start text that is not a JSON object gives "CONFIG_VPN_FAILED".
// Each divert document it gets is logged as "start divert:<document>".
// A test stand-in: the bridge tests use it, and the test daemon
// zv-helper-fake-engine offers it as the engine "fake".
class FakeEngineClient : public EngineClient {
  public:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> starts;
        std::vector<std::string> diverts;
        int stops = 0;
        int deInitials = 0;
        int initials = 0;
        int destroyed = 0;
        // "begin" and "end" of each start call, and the thread of each.
        std::vector<std::string> order;
        std::vector<std::thread::id> threads;
        // How long start goes on after it reported "IDLE" (the engine's own
        // clean-up after its run).
        std::chrono::milliseconds tailAfterIdle{0};
    };

    FakeEngineClient(EventCallback callback, std::shared_ptr<Record> record = std::make_shared<Record>());
    ~FakeEngineClient() override;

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
    bool run(const std::string& config, const ProtectCallback& protect);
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
