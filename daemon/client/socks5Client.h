#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/client/engineParts.h"
#include "daemon/client/vpnClientBase.h"
#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/sessionInfoManager.h"
#include "daemon/lwip/dataProcessDelegator.h"
#include "daemon/session/control/controlBase.h"

namespace zvproxy {

class ClientConfigure;
class ControlSessionManager;
class NetworkReachableDetection;
class ProbeTimer;
class UplinkWatch;
class InputManager;
class Intermediary;
class ManagementServer;

// Commands carried by the engine's control pipe: one datagram each, the type
// as a u32 in native byte order, then an optional text payload.
enum ControlMessageType : uint32_t {
    Stop = 10,
    StartExtraSessions = 11,
    Management = 13,
    Pause = 15,
    Resume = 16,
    DeleteProcessDivert = 18,
    Cn2DownloadUp = 19,
    Cn2DownloadDown = 20,
    SetLogLevel = 21,
};

// The engine client: starts the engine on the calling thread, which becomes
// the engine thread, and is the delegate every control session reports to.
// Everything the engine owns is touched on the engine thread only; other
// threads hand their work over through the control pipe or a post.
class socks5Client : public VpnClientBase, public clientSessionDelegator, public Observer {
  public:
    using Pipe = CommandPipeSocket;

    explicit socks5Client(const UploadCallback& callback, EngineParts parts = {});
    ~socks5Client() override;
    socks5Client(const socks5Client&) = delete;
    socks5Client& operator=(const socks5Client&) = delete;

    // VpnClientBase
    bool start(const std::string& config, TunBuilderBase* builder, const ProtectCallback& protect) override;
    void stop() override;
    void initial(const LogFunction& log) override;
    bool pause() override;
    bool resume(const std::string& localAddress) override;
    bool startDivert(const std::string& config) override;
    void deInitial() override;
    ConnectInfo getConnectInfo() override;
    void setCn2DownloadState(int state) override;
    void addProcessDivert(const std::string& config) override;
    void delProcessDivert(const std::string& config) override;
    void setConfigProcessing(const std::string& config) override;

    // clientSessionDelegator (the report operations serve both interfaces)
    void sessionConnected(uint32_t mode, uint32_t gameId, uint16_t controlPort) override;
    void sessionClosed() override;
    void uploadError(int32_t code, const std::string& eventName, int32_t secondCode,
                     const std::string& message) override;
    void uploadMessage(uint32_t code, const std::string& eventName, const std::string& message) override;

    // Observer of the session-information table; nothing to do.
    void notify() override {}

    bool protectSocket(int socket, bool flag);
    // Any thread. Never blocks: a full pipe drops the command with an error line.
    void sendControlMessage(uint32_t type, const std::string& payload);
    // One datagram as it is, for senders that build their own.
    void sendControlDatagram(const uint8_t* data, size_t size);

    // The "tunnel" session's kind for a client mode.
    static uint32_t sessionKindForMode(uint32_t mode);

    // The echo port of the relay node that the line watch asks (the node's
    // direct ping port), and how long the line must stay unanswered before
    // the app is told it is lost: one lost probe on a lossy line is not a
    // dead line.
    static constexpr uint16_t kLineEchoPort = 9995;
    static constexpr uint64_t kLineLostTicks = 3 << 10;

    // What tests look at; read these on the engine thread or after the run.
    bool isRunning() const { return m_running.load(); }
    bool dataPlaneStarted() const { return m_dataPlaneStarted.load(); }
    std::shared_ptr<boost::asio::io_context> ioContext() const;
    std::shared_ptr<ControlSessionManager> managerFor(uint32_t gameId) const;
    const std::shared_ptr<Intermediary>& intermediary() const { return m_intermediary; }
    const std::shared_ptr<DataProcessDelegator>& delegator() const { return m_delegator; }
    // The local management socket of the running engine; empty without one.
    std::string managementSocketPath() const;

    // --- start-document readers (use none of the client's state) ---

    // Copies a start document that checkStartConfig accepted into
    // ClientConfigure, starting from the settings' defaults so that nothing of
    // an earlier start survives. Always answers true.
    static bool parseStartConfig(const std::string& text);

    // Relay node paths.
    // serverPorts := 2080, 7025, 9999, 2099.
    static void setDefaultPortList();
    // networkDetectionConfig := {"nodeAddress": server.address, "multiNetLink": <copy or null>}.
    static void parseMultiNetLink(const std::string& text);
    // Appends multiLink to hopPaths; the lowest-delay candidate becomes
    // serverAddress and may give serverPorts.
    static void parseMultiLink(const std::string& text);
    // Appends multiAreaLinks to areaLinks.
    static void parseMultiAreaLinks(const std::string& text);

    // Older start layout.
    // vip4 and vip4Gw from vip4Address.vip4 / vip4Gw, both or neither.
    static void parseVip4Address(const std::string& text);
    // "<username>&<client_type>&<game_id>&<sn>".
    static std::string buildClientInfo(const std::string& text);

    // The same defaults as a freshly built settings object, for every field a
    // start fills (resetToDefaults keeps a few across a stop on purpose).
    static void startFromDefaults(ClientConfigure& settings);

  private:
    bool onEngineThread() const;
    // Nothing of a run is going on: no run, or the calling thread is the
    // engine thread after its loop stopped.
    bool runIsOver() const;
    void releaseEngineObjects();
    // The stop sequence; engine thread. Every step runs even when an earlier
    // one fails, so the system settings are always reverted and the
    // io_context always stops.
    void stopEngine();
    void failRun(const std::string& what);
    static void drainPendingHandlers(boost::asio::io_context& io);
    void startManagement(boost::asio::io_context& io);
    void stopManagement();

    void startDataPlane(uint32_t kind, uint32_t gameId);
    // The default-route follower and the line watch; engine thread.
    void startNetworkWatches(const std::shared_ptr<boost::asio::io_context>& io);
    void stopNetworkWatches();
    void onLineAnswering(bool answering);
    void uploadPseudoAcceleration();

    // Control pipe.
    void createPipeSockets();
    void startPipeRead(BufferPtr buffer);
    void onControlMessage(BufferPtr buffer, uint64_t generation, const boost::system::error_code& error,
                          size_t bytes);
    void handleControlMessage(const uint8_t* data, size_t size);
    // One command, from the pipe or the management socket; engine thread.
    void handleCommand(uint32_t type, const std::string& payload);
    void closePipeSockets();

    void startExtraSessions();
    void applyProcessDivert(const std::string& text);
    void deleteProcessDivert(const std::string& text);
    bool applyDivert(const std::string& text);
    // A processing configuration ("operations" document); engine thread.
    void applyConfigProcessing(const std::string& text);

    UploadCallback m_uploadCallback;
    EngineParts m_parts;
    std::shared_ptr<boost::asio::io_context> m_ioContext;
    // Refers to the io_context: declared after it so that it goes first.
    std::shared_ptr<ManagementServer> m_management;
    std::shared_ptr<DataProcessDelegator> m_delegator;
    std::shared_ptr<Intermediary> m_intermediary;
    std::shared_ptr<InputManager> m_inputManager;
    std::shared_ptr<ControlBase> m_localSession;
    std::shared_ptr<UplinkWatch> m_uplinkWatch;
    std::shared_ptr<NetworkReachableDetection> m_lineWatch;
    std::shared_ptr<ProbeTimer> m_lineLostTimer;
    bool m_lineLost = false;
    std::map<uint32_t, std::shared_ptr<ControlSessionManager>> m_managers;
    std::atomic<bool> m_divertStarted{false};
    std::atomic<bool> m_dataPlaneStarted{false};
    std::shared_ptr<Pipe> m_pipeServer;
    std::shared_ptr<Pipe> m_pipeClient;
    uint64_t m_pipeGeneration = 0;
    TunBuilderBase* m_tunBuilder = nullptr;
    ProtectCallback m_protectCallback;

    std::atomic<bool> m_running{false};
    // A stop that arrived while start had not made its io_context yet.
    std::atomic<bool> m_stopRequested{false};
    std::atomic<std::thread::id> m_engineThread{};
    // Guards m_ioContext against the threads that post to it.
    mutable std::mutex m_ioMutex;
    // Guards the pipe client against senders on other threads.
    std::mutex m_pipeMutex;
    // Guards m_inputManager for getConnectInfo.
    mutable std::mutex m_inputMutex;
};

}  // namespace zvproxy
