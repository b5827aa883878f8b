#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zvproxy {

// One engine event as the bridge receives it (the engine's upload record).
struct EngineEvent {
    int32_t mode = 0;
    int32_t eventId = 0;
    std::string text;
    uint32_t code = 0;
    std::string eventName;
    int32_t code2 = -1;
    std::string message;
};

// What the bridge reads of the engine's connection information.
struct EngineConnectInfo {
    std::string localAddress;
    std::string tunAddress;
    std::string gateway4;  // the virtual gateway, empty before the tunnel is up
};

// The engine client as the bridge drives it. The engine's own client class
// plugs in through a small adapter (see engineFactory.h); tests use a fake.
class EngineClient {
  public:
    using EventCallback = std::function<void(EngineEvent&)>;
    using LogCallback = std::function<void(const std::string&)>;
    using ProtectCallback = std::function<bool(int, bool)>;

    virtual ~EngineClient() = default;
    // Blocks on the calling thread, which becomes the engine thread, until the
    // run ends; reports "CONNECTING" ... "IDLE" through the event callback.
    virtual bool start(const std::string& config, const ProtectCallback& protect) = 0;
    // Any thread; only asks the engine thread to stop.
    virtual void stop() = 0;
    virtual void initial(const LogCallback& log) = 0;
    virtual bool pause() = 0;
    virtual bool resume(const std::string& localAddress) = 0;
    virtual bool startDivert(const std::string& divertConfig) = 0;
    virtual void deInitial() = 0;
    virtual EngineConnectInfo getConnectInfo() = 0;
};

using EngineFactory = std::function<std::unique_ptr<EngineClient>(const EngineClient::EventCallback&)>;

}  // namespace zvproxy
