#pragma once

#include <list>
#include <memory>
#include <string>

#include "daemon/common/sessionInfoManager.h"
#include "daemon/proto/sessionInfo.pb.h"

namespace zvproxy {

// "ICMP", "TCP", "UDP" for 1, 6, 17; the decimal number otherwise.
std::string transportName(uint8_t protocol);

// One report entry from a table record and the settings shared by all entries.
void fillSessionInfo(proxyProto::SessionInfo& entry, const SessionInfo& record, bool natOpen, int32_t mtu);

// The management answer over the given records, in their order, with the
// current settings' natOpen and mtu.
proxyProto::SessionInfos buildSessionInfos(const std::list<std::shared_ptr<SessionInfo>>& records);

}  // namespace zvproxy
