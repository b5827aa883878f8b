/*
 * Turns session table records into the protobuf answer of the management socket: buildSessionInfos
 * walks the list and has fillSessionInfo copy one record into one entry, while NAT state and MTU
 * come from the global settings and are therefore the same in the whole answer.
 */
#include "daemon/management/sessionInfoReport.h"

#include "daemon/common/clientConfigure.h"

namespace zvproxy {

std::string transportName(uint8_t protocol) {
    switch (protocol) {
        case 1:
            return "ICMP";
        case 6:
            return "TCP";
        case 17:
            return "UDP";
        default:
            return std::to_string(protocol);
    }
}

void fillSessionInfo(proxyProto::SessionInfo& entry, const SessionInfo& record, bool natOpen, int32_t mtu) {
    entry.set_proto(transportName(record.getProtocol()));
    entry.set_dstaddress(record.getRemoteAddress() + ":" + std::to_string(record.getRemotePort()));
    entry.set_srcaddress(record.getSrcAddress() + ":" + std::to_string(record.getSrcPort()));
    entry.set_area(record.getArea());
    // The creation time is narrowed to 32 bits here.
    entry.set_connecttime(static_cast<uint32_t>(record.getCreated()));
    entry.set_natopen(natOpen);
    entry.set_mtu(mtu);
    entry.set_dnsinfo(record.getDnsName());
}

proxyProto::SessionInfos buildSessionInfos(const std::list<std::shared_ptr<SessionInfo>>& records) {
    const ClientConfigure& settings = *ClientConfigure::instance();
    proxyProto::SessionInfos infos;
    for (const auto& record : records) {
        // A null pointer adds no entry, so the answer can be shorter than the list.
        if (record) {
            fillSessionInfo(*infos.add_sessions(), *record, settings.natOpen, settings.mtu);
        }
    }
    return infos;
}

}  // namespace zvproxy
