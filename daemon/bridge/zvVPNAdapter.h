#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemon/bridge/engineClient.h"
#include "daemon/bridge/zvProxyClient.h"

namespace zvproxy {

// Status number of an engine event name; 22 for any name outside the table.
int engineEventStatus(const std::string& name);

// What the adapter hands on to the state keeper.
class AdapterListener {
  public:
    virtual ~AdapterListener() = default;
    virtual void clientEvent(int status, const std::string& name, int64_t code,
                             const std::string& message) = 0;
    virtual void clientLogMessage(const std::string& line) = 0;
    virtual void clientAccParamsMessage(const std::string& text) = 0;
    virtual void clientPingData(const std::string& text) = 0;
    virtual void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                          const std::string& area, bool isTry) = 0;
    // An engine run has returned on its thread (with or without its "IDLE":
    // a run refused at its start or ended by a failure reports none).
    virtual void clientEngineEnded() {}
};

// What the state keeper asks of the engine side.
class EngineAdapter {
  public:
    virtual ~EngineAdapter() = default;
    // startJson: the start document as received (JSON object text).
    virtual void connectWithConfig(const std::string& startJson) = 0;
    virtual void disconnect() = 0;
    virtual void deInitial() = 0;
    virtual bool startCn2WithConfig(const std::string& divertJson) = 0;
    virtual std::string getVpnGw4Address() = 0;
    // True while an engine run is on its thread.
    virtual bool engineRunning() = 0;
    // Waits until no engine run is left and the end of each was told
    // (bounded).
    virtual bool waitEngineIdle(std::chrono::milliseconds timeout) = 0;
};

// Runs every acceleration on one engine thread ("tunStart") that lives as long
// as the adapter: a run, with everything its engine client does after "IDLE",
// has returned before the next one begins, so two runs never share the
// process-wide engine state. A start that arrives while a run is on the
// thread waits for it (a later start replaces one still waiting; a stop
// drops it). A bridge forgotten at "IDLE" is freed once its run has returned.
class ZVVPNAdapter : public ZVVPNClientDelegate, public EngineAdapter {
  public:
    explicit ZVVPNAdapter(EngineFactory factory);
    // Ends the engine thread; a run must have been stopped.
    ~ZVVPNAdapter() override;

    void setListener(AdapterListener* listener) { m_listener = listener; }

    // The bridge, made and initialised when there is none.
    std::shared_ptr<ZVProxyClient> proxyClient();

    void connectWithConfig(const std::string& startJson) override;
    void disconnect() override;
    void deInitial() override;
    bool startCn2WithConfig(const std::string& divertJson) override;
    std::string getVpnGw4Address() override;
    bool engineRunning() override;
    bool waitEngineIdle(std::chrono::milliseconds timeout) override;
    void pause();
    void resumeWithLocalIp(const std::string& address);

    // ZVVPNClientDelegate
    void clientEventName(const std::string& name, int64_t code, const std::string& message) override;
    void clientLogMessage(const std::string& line) override;
    void clientPingData(const std::string& text) override;
    void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                  const std::string& area, bool isTry) override;
    void resetSettings() override;

    std::string sessionName() const;

  private:
    std::shared_ptr<ZVProxyClient> currentBridge();
    void engineThread();
    void runOnce(const std::string& text);

    EngineFactory m_factory;
    AdapterListener* m_listener = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::condition_variable m_work;
    // The bridge of the current run; the engine thread holds it too until its
    // run has returned, so one forgotten at "IDLE" goes only then.
    std::shared_ptr<ZVProxyClient> m_proxyClient;
    std::thread m_thread;
    std::optional<std::string> m_pending;  // the start text waiting for the thread
    bool m_quit = false;
    // Starts asked for and not yet returned (waiting or on the thread).
    int m_running = 0;
    // Starts whose end the listener has not been told yet.
    int m_threadsBusy = 0;
    std::string m_sessionName;
};

}  // namespace zvproxy
