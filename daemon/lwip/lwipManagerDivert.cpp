// Divert operations, routing questions, the local-port table and the session
// sweep of the TUN-mode data plane.

#include <rapidjson/document.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <exception>
#include <set>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/ipv4Wire.h"
#include "daemon/common/plumoLog.h"
#include "daemon/icmp/delayCamouflageRuler.h"
#include "daemon/lwip/core/lwipBase.h"
#include "daemon/lwip/lwipManager.h"

#include <algorithm>

namespace zvproxy {

namespace {

// Answers where a packet, DNS message or flow should go, applies divert operations to running
// sessions, and expires sessions. The packet filter holds the rules: setDivertConfig() and
// applyDivertOptions() feed it and routeForFlow() asks it, while routeForPacket() first reads
// addresses and ports out of raw bytes. Sessions sit in m_sessions, and m_expiryQueue lists their
// ids by the clock value at which the sweep should look at them. scheduleExpiry() files an id
// there and releaseSessions() takes it out, closing an expired session in one round and erasing it
// in a later one.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kUdpHeader = 8;
// The answer for a packet that cannot be read: it goes on into the stack,
// which drops what is malformed.
constexpr const char* kUnreadablePacketTag = "tunnel";

// True means that the document is an object with an "operations" array. Callers rely on this when
// they index document["operations"] with no further check.
bool parseOperations(const std::string& text, rapidjson::Document& document) {
    // rfind() with position 0 can match only at the start, which makes it a prefix test. The UTF-8
    // byte order mark it looks for is three bytes long, hence the skip of 3.
    const size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    document.Parse(text.c_str() + skip, text.size() - skip);
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    auto operations = document.FindMember("operations");
    return operations != document.MemberEnd() && operations->value.IsArray();
}

// A missing member and one that is not a string both give present = false and an empty result,
// while an empty string counts as present. The explicit length keeps zero bytes inside the text.
std::string stringMember(const rapidjson::Value& object, const char* name, bool& present) {
    auto member = object.FindMember(name);
    present = member != object.MemberEnd() && member->value.IsString();
    return present ? std::string(member->value.GetString(), member->value.GetStringLength()) : std::string();
}

}  // namespace

// The filter and the delay ruler each pick their part out of the same text. An exception from
// either one is logged and becomes false.
bool LwipManager::setDivertConfig(const std::string& text) {
    try {
        m_filter.loadDivertConfig(text);
        if (m_delayRuler) {
            m_delayRuler->loadConfig(text);
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("load divert config failed:%s", e.what());
        return false;
    }
    return true;
}

bool LwipManager::applyDivertOptions(const std::string& text) {
    // Two separate try blocks: when the filter rejects the text, running sessions are still
    // matched against it below. The result is true in both cases, so a failure shows only in the
    // log.
    try {
        m_filter.applyOperations(text);
    } catch (const std::exception& e) {
        PLOG_ERROR("apply divert operations failed:%s", e.what());
    }
    try {
        parseDivertOptions(text);
    } catch (const std::exception& e) {
        // A bad operation never takes the engine down with it.
        PLOG_ERROR("divert options failed:%s", e.what());
    }
    return true;
}

void LwipManager::parseDivertOptions(const std::string& text) {
    // The filter decides about flows still to come; this method ends running sessions that a new
    // block rule covers. An operation gets as far as the session walk only with type "divert",
    // option "add" and outTag "block"; any other is skipped without stopping the rest.
    rapidjson::Document document;
    if (!parseOperations(text, document)) {
        return;
    }
    for (const rapidjson::Value& operation : document["operations"].GetArray()) {
        if (!operation.IsObject()) {
            continue;
        }
        // One flag serves all stringMember() calls of this operation, so it has to be tested
        // before the next call overwrites it.
        bool present = false;
        const std::string type = stringMember(operation, "type", present);
        auto valueIt = operation.FindMember("value");
        if (!present || valueIt == operation.MemberEnd() || type != "divert") {
            continue;
        }
        const rapidjson::Value& value = valueIt->value;
        if (!value.IsObject()) {
            continue;
        }
        const std::string option = stringMember(value, "option", present);
        if (!present) {
            PLOG_ERROR("divert option do not have option");
            continue;
        }
        if (option != "add") {
            PLOG_DEBUG("option is:%s", option.c_str());
            continue;
        }
        const std::string outTag = stringMember(value, "outTag", present);
        if (!present) {
            PLOG_ERROR("do not have outtag");
            continue;
        }
        if (outTag != "block") {
            continue;
        }
        auto protocolIt = value.FindMember("protocol");
        // The protocol is required, unlike address and port: without it the rule would have
        // nothing that limits it. IsUint() also turns away negative numbers and strings.
        if (protocolIt == value.MemberEnd() || !protocolIt->value.IsUint()) {
            PLOG_ERROR("do not have protocol");
            continue;
        }
        const auto protocol = static_cast<uint8_t>(protocolIt->value.GetUint() & 0xFF);
        // The flag is left unchecked on purpose of the test below: a missing, non-string or empty
        // destIp all give an empty text, which means any address.
        const std::string destIp = stringMember(value, "destIp", present);
        bool matchAddress = false;
        boost::asio::ip::address_v4 address;
        if (!destIp.empty()) {
            boost::system::error_code error;
            address = boost::asio::ip::make_address_v4(destIp, error);
            if (error) {
                PLOG_ERROR("divert option destIp:%s is not an ipv4 address, ignored", destIp.c_str());
                // Skips the whole operation. Going on with matchAddress still false would treat
                // the unreadable address as any address and close far more sessions than the rule
                // names.
                continue;
            }
            matchAddress = true;
        }
        // 0 stands for any port and stays in place when destPort is missing or is not an unsigned
        // number.
        uint16_t port = 0;
        auto portIt = value.FindMember("destPort");
        if (portIt != value.MemberEnd() && portIt->value.IsUint()) {
            port = static_cast<uint16_t>(portIt->value.GetUint() & 0xFFFF);
        }
        // Example: protocol 17 with destPort 53 and no destIp closes every UDP session to port 53,
        // whatever its address.
        for (auto& [id, filed] : m_sessions) {
            const std::shared_ptr<Session>& session = filed.session;
            if (!session) {
                continue;
            }
            const EndPointAdapter remote = session->getRemoteEndPoint();
            if (remote.getTransportProtocol() != protocol || (port != 0 && remote.getPort() != port)) {
                continue;
            }
            // Network protocol 0 is the IPv4 case here, so a session of another kind never matches
            // a rule with an address. Both addresses are compared in host byte order.
            if (matchAddress &&
                (remote.getNetworkProtocol() != 0 || remote.getIpv4HostOrder() != address.to_uint())) {
                continue;
            }
            // The entry stays in the table for now; releaseSessions() erases it in a later round.
            session->close();
            PLOG_INFO("stop session port:%d outtag:%s", static_cast<int>(remote.getPort()), outTag.c_str());
        }
    }
}

void LwipManager::closeRemotePorts(const std::string& text) {
    rapidjson::Document document;
    if (!parseOperations(text, document)) {
        // A bare outTag (the download line went down): its sessions go.
        if (text.empty() || text.find_first_of("{[") != std::string::npos) {
            return;
        }
        for (auto& [id, filed] : m_sessions) {
            const std::shared_ptr<Session>& session = filed.session;
            if (session && !session->isClosed() && session->getType() == text) {
                session->close();
            }
        }
        return;
    }
    // These gather over all operations before any session is touched. Ports add up, while outTag
    // and matchRule keep the last value given: two operations with ports 80 and 443 and tag "ALL"
    // act as one for both ports.
    std::set<uint32_t> ports;
    std::string outTag;
    std::string matchRule;
    for (const rapidjson::Value& operation : document["operations"].GetArray()) {
        if (!operation.IsObject()) {
            continue;
        }
        bool present = false;
        const std::string type = stringMember(operation, "type", present);
        auto valueIt = operation.FindMember("value");
        if (!present || type != "closeSessions" || valueIt == operation.MemberEnd() ||
            !valueIt->value.IsObject()) {
            continue;
        }
        const rapidjson::Value& value = valueIt->value;
        auto portsIt = value.FindMember("destPorts");
        if (portsIt != value.MemberEnd() && portsIt->value.IsArray()) {
            for (const rapidjson::Value& port : portsIt->value.GetArray()) {
                if (port.IsUint()) {
                    // Kept at full width, not cut to 16 bits: a number above 65535 simply matches
                    // no session's port.
                    ports.insert(port.GetUint());
                }
            }
        }
        const std::string tag = stringMember(value, "outTag", present);
        if (present) {
            outTag = tag;
        }
        const std::string rule = stringMember(value, "matchRule", present);
        if (present) {
            matchRule = rule;
        }
    }
    for (auto& [id, filed] : m_sessions) {
        const std::shared_ptr<Session>& session = filed.session;
        if (!session) {
            continue;
        }
        // "ALL" selects by remote port and leaves the matching of the rule to the session; with no
        // ports listed it closes nothing. Any other tag selects by session type, and the ports are
        // not looked at.
        if (outTag == "ALL") {
            const uint16_t port = session->getRemoteEndPoint().getPort();
            if (!ports.empty() && ports.count(port) != 0) {
                session->closeMatchSession(matchRule);
                PLOG_DEBUG("close remote port:%d, matchRule:%s", static_cast<int>(port), matchRule.c_str());
            }
        } else if (session->getType() == outTag) {
            session->close();
        }
    }
}

uint64_t LwipManager::cn2DownloadTotal() {
    // Starts from the bytes of sessions that have left the table and adds those still in it. With
    // 500 released and two live sessions at 200 and 300 the total is 1000. The figure stays right
    // because a session's bytes are added to the released part when its entry is removed.
    uint64_t total = m_cn2DownloadReleased;
    for (const auto& [id, filed] : m_sessions) {
        const std::shared_ptr<Session>& session = filed.session;
        if (session && session->getType() == "cn2_download") {
            total += session->getRecvBytes();
        }
    }
    return total;
}

void LwipManager::switchBasicFlow(bool on) {
    // Stored before the walk, so a route asked for while sessions are being switched already
    // carries the new value.
    m_basicFlow.exchange(on);
    // A flow that cannot move ends on the way, which touches the table: walk
    // a copy of it.
    std::vector<std::shared_ptr<Session>> live;
    live.reserve(m_sessions.size());
    for (auto& [id, filed] : m_sessions) {
        // Closed sessions have nothing left to move. The copied pointers also keep each session
        // alive if its table entry goes during the walk below.
        if (filed.session && !filed.session->isClosed()) {
            live.push_back(filed.session);
        }
    }
    for (const std::shared_ptr<Session>& session : live) {
        session->switchBasicFlow(on ? 1 : 0);
    }
}

// Reads the IPv4 header, then the ports, then asks the DNS router or the flow router. Each length
// is checked before the bytes behind it are read, and a packet that fails a check gets the
// fallback tag, so the caller has a route in every case.
std::string LwipManager::routeForPacket(const uint8_t* packet, uint32_t length) {
    const ipv4::Parse ip = packet == nullptr ? ipv4::Parse{} : ipv4::parseHeader(std::span(packet, length));
    if (ip.error == ipv4::Error::kTooShort || ip.error == ipv4::Error::kNotIpv4) {
        PLOG_DEBUG("route for packet: %u bytes are not an ipv4 packet", static_cast<unsigned>(length));
        return kUnreadablePacketTag;
    }
    const uint32_t headerLength = static_cast<uint32_t>(ip.header.headerLength);
    const uint32_t totalLength = ip.header.totalLength;
    if (ip.error != ipv4::Error::kNone) {
        PLOG_DEBUG("route for packet: header length %u, total length %u of %u bytes",
                   static_cast<unsigned>(headerLength), static_cast<unsigned>(totalLength),
                   static_cast<unsigned>(length));
        return kUnreadablePacketTag;
    }
    const uint8_t transport = ip.header.protocol;
    // Stay 0 for protocols without ports, such as ICMP.
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    if (transport == kTcp || transport == kUdp) {
        // Both ports lie in the first four bytes of a TCP and of a UDP header, so four bytes are
        // enough here. With a 20-byte IP header a total length of 24 passes and 23 does not.
        if (totalLength < headerLength + 4) {
            PLOG_DEBUG("route for packet: transport header missing");
            return kUnreadablePacketTag;
        }
        sourcePort = rd16(packet + headerLength);
        destinationPort = rd16(packet + headerLength + 2);
    }
    // Either side may be the DNS port, so queries and answers are both routed by the name they
    // carry.
    if (transport == kUdp && (sourcePort == kDnsPort || destinationPort == kDnsPort)) {
        if (totalLength < headerLength + kUdpHeader) {
            PLOG_DEBUG("route for packet: udp header missing");
            return kUnreadablePacketTag;
        }
        // Cuts off both headers. With a 20-byte IP header and a total length of 60, the message
        // starts at byte 28 and is 32 bytes long.
        return routeForDns(packet + headerLength + kUdpHeader, totalLength - headerLength - kUdpHeader);
    }
    const boost::asio::ip::address_v4 source(ip.header.source);
    const boost::asio::ip::address_v4 destination(ip.header.destination);
    const uint8_t basic = m_basicFlow.load() ? 1 : 0;
    auto to = std::make_shared<EndPointAdapter>(destination, destinationPort, transport, "tunnel", basic, 0);
    auto from = std::make_shared<EndPointAdapter>(source, sourcePort, transport, "tunnel", basic, 0);
    // Needed for the call only: routeForFlow() in this class neither reads nor writes it.
    uint32_t gameId = 0;
    std::string outTag = routeForFlow(from, to, gameId, true);
    // With natOpen set, UDP that the filter would send out locally takes the tunnel instead. TCP
    // and the other tags keep the filter's answer.
    if (ClientConfigure::instance()->natOpen && transport == kUdp && outTag == "local") {
        outTag = "tunnel";
    }
    return outTag;
}

std::string LwipManager::routeForDns(const uint8_t* message, uint32_t length) {
    // The filter may rewrite an answer in place; the caller's bytes stay as
    // they are.
    std::vector<uint8_t> copy(message, message + (message != nullptr ? length : 0));
    // A null message gives an empty copy whatever length says, so the caller's length is not
    // trusted without a pointer.
    return dnsOutTag(copy.data(), static_cast<uint32_t>(copy.size()));
}

std::string LwipManager::routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                                      const std::shared_ptr<EndPointAdapter>& destination, uint32_t&, bool) {
    // The game id and the flag of the interface are not used; the filter is always asked with
    // true. An exception becomes "tunnel", so callers, including the redirect callbacks, get a tag
    // and never a throw.
    try {
        return m_filter.routeForFlow(source, destination, true);
    } catch (const std::exception& e) {
        PLOG_ERROR("route for flow failed:%s", e.what());
        return "tunnel";
    }
}

std::shared_ptr<boost::asio::ip::tcp::endpoint> LwipManager::getLocalPortMapping(uint32_t localPort) {
    // The table is keyed by 32 bits but filled from 16-bit ports, so a number above 65535 finds
    // nothing. Null can also mean that a null endpoint was stored for this port.
    auto it = m_localPortMap.find(localPort);
    return it == m_localPortMap.end() ? nullptr : it->second;
}

void LwipManager::updateLocalPortMapping(uint16_t localPort, bool remove,
                                         std::shared_ptr<boost::asio::ip::tcp::endpoint> endPoint) {
    // Storing replaces an earlier entry for the port. The log line has to come before the
    // assignment, which moves the endpoint away.
    if (!remove) {
        PLOG_DEBUG("localPort:%u remoteEndPoint:%s:%u", static_cast<unsigned>(localPort),
                   endPoint ? endPoint->address().to_string().c_str() : "",
                   endPoint ? static_cast<unsigned>(endPoint->port()) : 0u);
        m_localPortMap.max_load_factor(1.0f);
        m_localPortMap[localPort] = std::move(endPoint);
        return;
    }
    PLOG_DEBUG("delete local port:%u to remoteEndPoint", static_cast<unsigned>(localPort));
    // endPoint is ignored on this path, and erasing a port that is not in the table does nothing.
    m_localPortMap.erase(localPort);
}

void LwipManager::addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses) {
    m_filter.addHttpInterceptIps(domain, addresses);
}

bool LwipManager::setRouteCallBack(DataRouteCallBack routeCallBack, DataDomainCallBack domainCallBack,
                                   std::shared_ptr<CommandPipeSocket>) {
    // Only the two callbacks are handed on; the pipe argument is unused and the result is always
    // true.
    m_filter.setRouteCallBack(std::move(routeCallBack), std::move(domainCallBack));
    return true;
}

void LwipManager::scheduleExpiry(uint64_t id, FiledSession& filed) {
    const uint64_t now = sessionClock.load();
    // The earliest possible look, used as it stands for an empty entry or a session that has
    // already expired.
    uint64_t due = now + 1;
    if (filed.session && !filed.session->isExpired(now)) {
        // Expired once the clock passes the expiry value. A TCP session does
        // not expire by time (it ends when closed, which files it again):
        // it is looked at again after an idle time.
        const uint64_t expire = filed.session->getExpire();
        // Example at clock 100: an expiry of 130 gives 131, the first value past it. An expiry of
        // 0 gives 1, which is not after 100, so the idle time is added to the clock instead. The
        // largest 64-bit value wraps to 0 when 1 is added and takes the same branch.
        due = expire + 1 > now ? expire + 1 : now + Session::kIdleSeconds;
    }
    // Never now or earlier: the sweep takes out everything up to now, so an id filed there during
    // a sweep would be visited again in the same round.
    due = std::max(due, now + 1);
    // Already filed for that value; pushing again would only put the id into the list twice.
    if (filed.due == due) {
        return;
    }
    // filed.due is what counts. An id left in an older list no longer agrees with it and is passed
    // over by the sweep.
    filed.due = due;
    m_expiryQueue[due].push_back(id);
}

void LwipManager::onSessionClosed(uint64_t id) {
    auto entry = m_sessions.find(id);
    // An id already erased is ignored. For one still in the table the closed session may be due
    // much sooner than it was filed for, so it is filed anew.
    if (entry != m_sessions.end()) {
        scheduleExpiry(id, entry->second);
    }
}

size_t LwipManager::sessionsDueBy(uint64_t clock) const {
    // An id may stand in a second it was filed at before: only its filed
    // second counts, once.
    std::set<uint64_t> due;
    // The map is ordered by clock value, so the walk can stop at the first later key.
    for (auto it = m_expiryQueue.begin(); it != m_expiryQueue.end() && it->first <= clock; ++it) {
        for (uint64_t id : it->second) {
            auto entry = m_sessions.find(id);
            if (entry != m_sessions.end() && entry->second.due == it->first) {
                due.insert(id);
            }
        }
    }
    return due.size();
}

void LwipManager::releaseSessions() {
    // Read once, so the whole round judges every session by the same clock value.
    const uint64_t now = sessionClock.load();
    std::vector<uint64_t> released;
    // Only the sessions whose time has come are looked at, however many the
    // table holds. Closing a session may make new flows or end others; the
    // ids to release are gathered first and erased afterwards. Whatever is
    // filed meanwhile is due after now, so the seconds taken out stay out.
    while (!m_expiryQueue.empty() && m_expiryQueue.begin()->first <= now) {
        const uint64_t second = m_expiryQueue.begin()->first;
        // The list is moved out and its key erased before any session is touched, since closing
        // one can file ids and change the queue. The loop then starts again from the queue's new
        // front.
        const std::deque<uint64_t> ids = std::move(m_expiryQueue.begin()->second);
        m_expiryQueue.erase(m_expiryQueue.begin());
        for (uint64_t id : ids) {
            auto entry = m_sessions.find(id);
            // Passes over ids that are gone or were filed again. A session filed for 131 and, once
            // closed, for 105 is handled at 105; its id in the list of 131 then no longer agrees
            // with due.
            if (entry == m_sessions.end() || entry->second.due != second) {
                continue;
            }
            // Marks the entry as not filed. A second copy of the id in this list is then skipped,
            // and scheduleExpiry() cannot mistake the old value for a current filing.
            entry->second.due = 0;
            // A copy of the pointer, not a reference into the table: the session must outlive its
            // entry should close() change the table.
            const std::shared_ptr<Session> session = entry->second.session;
            if (!session) {
                released.push_back(id);
                continue;
            }
            // Two steps in separate rounds: an expired session that is still open is closed, and
            // one found expired and closed is marked for release. A session not yet expired, such
            // as one whose expiry has moved on, is just filed again below.
            if (session->isExpired(now)) {
                if (session->isClosed()) {
                    released.push_back(id);
                    continue;
                }
                // Closed now, released in a later round after its grace period.
                session->close();
            }
            // The close may have changed the table: the entry is looked up again.
            entry = m_sessions.find(id);
            if (entry != m_sessions.end()) {
                scheduleExpiry(id, entry->second);
            }
        }
    }
    for (uint64_t id : released) {
        // Looked up by id again, because releasing one session may already have removed another
        // from the table.
        auto entry = m_sessions.find(id);
        if (entry == m_sessions.end()) {
            continue;
        }
        // Moved out before the erase, so the session's destructor can run only after the entry is
        // gone, when the table is whole again.
        std::shared_ptr<Session> session = std::move(entry->second.session);
        m_sessions.erase(entry);
        PLOG_DEBUG("release session id:%llu", static_cast<unsigned long long>(id));
        if (session) {
            // Detaches the session from this manager first, so that nothing it does while it goes
            // away is reported for an id that has left the table.
            session->setOwner({}, 0, false);
            session->printStat();
            // The bytes change from the live part to the released part, which leaves the sum in
            // cn2DownloadTotal() as it was.
            if (session->getType() == "cn2_download") {
                m_cn2DownloadReleased += session->getRecvBytes();
            }
        }
    }
}

}  // namespace zvproxy
