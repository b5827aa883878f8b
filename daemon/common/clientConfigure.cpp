#include "daemon/common/clientConfigure.h"

#include <utility>

namespace zvproxy {

ClientConfigure::~ClientConfigure() = default;

void ClientConfigure::resetToDefaults() {
    // Start from a freshly constructed object so that every field, including
    // ones added later, comes back exactly as the first start saw it; then
    // carry over what deliberately survives a stop.
    ClientConfigure fresh;
    fresh.handshakeTunId = std::move(handshakeTunId);
    fresh.serverAddress = std::move(serverAddress);
    fresh.cn2ServerAddress = std::move(cn2ServerAddress);
    fresh.cn2DownloadServerAddress = std::move(cn2DownloadServerAddress);
    fresh.mode = mode;
    fresh.eventId = eventId;
    fresh.productType = std::move(productType);
    fresh.productVersion = std::move(productVersion);
    fresh.serverId = serverId;
    fresh.selectZoneFlag = std::move(selectZoneFlag);
    fresh.connectedServerPort = connectedServerPort;
    fresh.localDnsServers = std::move(localDnsServers);
    fresh.mobileCdn = std::move(mobileCdn);
    *this = std::move(fresh);
}

}  // namespace zvproxy
