#include "daemon/helper/trafficEngine.h"

#if defined(ZV_HELPER_TRAFFIC_ENGINE)

#include <memory>

#include "daemon/client/vpnClientBase.h"
#include "platform/protect/socketProtect.h"

namespace zvproxy {

namespace {

// The engine's own client, seen through the bridge's interface. On this
// platform the TUN code configures the interface itself, so no tun builder is
// passed.
class TrafficEngineClient : public EngineClient {
  public:
    explicit TrafficEngineClient(const EventCallback& callback) {
        UploadCallback upload = [callback](UploadEvent& event) {
            EngineEvent e;
            e.mode = event.mode;
            e.eventId = event.eventId;
            e.text = event.text;
            e.code = event.code;
            e.eventName = event.eventName;
            e.code2 = event.code2;
            e.message = event.message;
            callback(e);
        };
        m_client.reset(createSocks5Client(upload));
    }
    // The engine's relay and direct sockets must stay off the tunnel's
    // routes. The bridge passes no hook (where the app was first written a
    // socket bound to the uplink's address leaves through it); here that takes
    // binding each socket to the uplink device, so the engine gets the
    // platform's hook, aimed at the interface of the default route as it is
    // before the tunnel comes up.
    bool start(const std::string& config, const ProtectCallback& protect) override {
        ProtectCallback hook = protect;
        if (!hook) {
            const std::string uplink = default_route_interface();
            if (!uplink.empty()) {
                socket_protector().set_interface(uplink);
            }
            hook = make_protect_hook();
        }
        return m_client->start(config, nullptr, hook);
    }
    void stop() override { m_client->stop(); }
    void initial(const LogCallback& log) override { m_client->initial(log); }
    bool pause() override { return m_client->pause(); }
    bool resume(const std::string& localAddress) override { return m_client->resume(localAddress); }
    bool startDivert(const std::string& config) override { return m_client->startDivert(config); }
    void deInitial() override { m_client->deInitial(); }
    EngineConnectInfo getConnectInfo() override {
        ConnectInfo info = m_client->getConnectInfo();
        return {info.serverAddress, info.vip4, info.vgw4};
    }

  private:
    std::unique_ptr<VpnClientBase> m_client;
};

}  // namespace

EngineFactory trafficEngineFactory() {
    return [](const EngineClient::EventCallback& callback) -> std::unique_ptr<EngineClient> {
        return std::make_unique<TrafficEngineClient>(callback);
    };
}

}  // namespace zvproxy

#else

namespace zvproxy {

EngineFactory trafficEngineFactory() {
    return {};
}

}  // namespace zvproxy

#endif
