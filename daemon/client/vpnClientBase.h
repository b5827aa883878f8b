#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "daemon/client/connectInfo.h"
#include "daemon/client/uploadEvent.h"

namespace zvproxy {

class TunBuilderBase;

// The engine client as its owner (the bridge) drives it.
class VpnClientBase {
  public:
    using ProtectCallback = std::function<bool(int, bool)>;
    using LogFunction = std::function<void(const std::string&)>;

    virtual ~VpnClientBase() = default;

    // Runs the engine on the calling thread until stop; false when the start
    // was refused or a failure ended the run.
    virtual bool start(const std::string& config, TunBuilderBase* builder,
                       const ProtectCallback& protect) = 0;
    // Any thread; hands the stop to the engine thread and returns.
    virtual void stop() = 0;
    virtual void initial(const LogFunction& log) = 0;
    virtual bool pause() = 0;
    virtual bool resume(const std::string& localAddress) = 0;
    virtual bool startDivert(const std::string& config) = 0;
    virtual void deInitial() = 0;
    virtual ConnectInfo getConnectInfo() = 0;
    virtual void setCn2DownloadState(int state) = 0;
    virtual void addProcessDivert(const std::string& config) = 0;
    virtual void delProcessDivert(const std::string& config) = 0;
    virtual void setConfigProcessing(const std::string& config) = 0;
    virtual void uploadMessage(uint32_t code, const std::string& eventName, const std::string& message) = 0;
    virtual void uploadError(int32_t code, const std::string& eventName, int32_t secondCode,
                             const std::string& message) = 0;
};

// A new engine client reporting its events to the callback; the caller owns it.
VpnClientBase* createSocks5Client(const UploadCallback& callback);

}  // namespace zvproxy
