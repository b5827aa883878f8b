/*
 * Answers which outTag an IPv4 destination gets. lookUpRoute tries learned addresses,
 * single-address rules and remembered results under m_hostMutex, then the network tables under
 * m_subnetMutex, then the location database and the default action, and stores what it worked out
 * in m_computed. Every change to networks, default, geoip actions or database must therefore end
 * by dropping m_computed, or old answers would survive it. The two mutexes are taken one after the
 * other and never nested, so there is no lock order to keep.
 */
#include "daemon/divert/routeManager.h"

#include "daemon/common/plumoLog.h"
#include "daemon/common/socketHelpers.h"
#include "daemon/common/stringHelpers.h"
#include "daemon/divert/divertFiles.h"
#include "daemon/divert/divertText.h"
#include "daemon/divert/mmdbAdapter.h"
#include "daemon/divert/rpcDivertManager.h"

namespace zvproxy {

struct RouteManager::Snapshot {
    std::unordered_map<uint32_t, std::string> hostRules;
    // Oldest first, so that restore can rebuild the eviction order. The computed answers are left
    // out because they can be worked out again.
    std::vector<std::pair<uint32_t, std::string>> learned;
    // 33 tables so that a prefix length from 1 to 32 is the index itself; index 0 stays empty.
    std::array<std::unordered_map<uint32_t, std::string>, 33> subnets;
    uint64_t prefixesInUse = 0;
    std::string defaultAction;
    std::shared_ptr<MmdbAdapter> mmdb;
    std::map<std::string, std::string> geoipActions;
};

RouteManager::RouteManager() {
    std::string localAddress = getLocalNetAddress();
    std::string localMask = getLocalNetMask();
    // A malformed built-in rule is logged here instead of escaping the constructor.
    try {
        if (!localAddress.empty() && !localMask.empty()) {
            setIpRules(localAddress + ":" + localMask, "local");
        }
        // The TUN network itself goes through the tunnel unless a rule says otherwise.
        setIpRules("10.10.10.1:255.255.255.0", "tunnel");
    } catch (const std::exception& e) {
        PLOG_ERROR("built-in route rule failed, reason:%s", e.what());
    }
}

RouteManager::~RouteManager() = default;

// The separator picks the form and counts only when text follows it. Without one the whole text is
// the address and the mask stays at all ones, a single host.
RouteManager::IpRule RouteManager::parseIpRule(const std::string& text) {
    IpRule rule;
    rule.mask = 0xFFFFFFFFu;
    size_t slash = text.find('/');
    size_t colon = text.find(':');
    if (slash != std::string::npos && slash + 1 < text.size()) {
        std::vector<std::string> pieces = splitText(text, '/');
        if (pieces.empty()) {
            throw Ipv4Error("empty rule text");
        }
        rule.address = parseIpv4(pieces[0]);
        if (pieces.size() == 2 && pieces[1][0] >= '0' && pieces[1][0] <= '9') {
            uint64_t n = 0;
            // Stopping once n passes 32 keeps a long run of digits from overflowing: "999" gives
            // 9, then 99, and ends there to be refused below. "24" gives 2, then 24, and so the
            // mask 255.255.255.0.
            for (size_t i = 0; i < pieces[1].size() && pieces[1][i] >= '0' && pieces[1][i] <= '9' && n <= 32;
                 ++i) {
                n = n * 10 + static_cast<uint64_t>(pieces[1][i] - '0');
            }
            if (n > 32) {
                throw Ipv4Error("prefix length above 32 in '" + text.substr(0, 64) + "'");
            }
            rule.mask = prefixMask(static_cast<uint32_t>(n));
        }
    } else if (colon != std::string::npos && colon + 1 < text.size()) {
        std::vector<std::string> pieces = splitText(text, ':');
        if (pieces.empty()) {
            throw Ipv4Error("empty rule text");
        }
        rule.address = parseIpv4(pieces[0]);
        if (pieces.size() == 2) {
            rule.mask = parseIpv4(pieces[1]);
            if (maskPrefixLength(rule.mask) < 0) {
                throw Ipv4Error("mask is not contiguous in '" + text.substr(0, 64) + "'");
            }
        }
    } else {
        rule.address = parseIpv4(text);
    }
    return rule;
}

void RouteManager::forgetComputed() {
    std::lock_guard<std::mutex> lock(m_hostMutex);
    m_computed.clear();
}

void RouteManager::setIpRules(const std::string& rule, const std::string& outTag) {
    if (rule.empty()) {
        return;
    }
    // Parsing comes before any lock or change, which is what leaves the tables intact when it
    // throws.
    IpRule parsed = parseIpRule(rule);
    if (parsed.address == 0 || parsed.mask == 0) {
        return;
    }
    if (parsed.mask == 0xFFFFFFFFu) {
        std::lock_guard<std::mutex> lock(m_hostMutex);
        m_hostRules[parsed.address] = outTag;
        // lookUpRoute asks m_learned before m_hostRules, so an older learned answer would hide the
        // new rule. An address learned later takes precedence again.
        auto it = m_learned.find(parsed.address);
        if (it != m_learned.end()) {
            m_learnedOrder.erase(it->second.order);
            m_learned.erase(it);
        }
        // A host rule affects one address, so the other computed answers can stay.
        m_computed.erase(parsed.address);
        return;
    }
    const int prefix = maskPrefixLength(parsed.mask);
    const uint32_t network = parsed.address & parsed.mask;
    {
        std::lock_guard<std::recursive_mutex> lock(m_subnetMutex);
        // One rule per network address: a rule for the same address with
        // another prefix length replaces the earlier one.
        for (int other = 1; other <= 32; ++other) {
            auto& table = m_subnets[static_cast<size_t>(other)];
            // The erase is the last operand on purpose: it runs only for another length that is in
            // use, and a zero result means nothing was replaced.
            if (other == prefix || (m_prefixesInUse & (uint64_t{1} << other)) == 0 ||
                table.erase(network) == 0) {
                continue;
            }
            // A set bit must mean a non-empty table, since lookups use the bits to skip lengths.
            if (table.empty()) {
                m_prefixesInUse &= ~(uint64_t{1} << other);
            }
        }
        m_subnets[static_cast<size_t>(prefix)][network] = outTag;
        m_prefixesInUse |= uint64_t{1} << prefix;
    }
    // A network rule can change the answer of many addresses, so all computed ones go.
    forgetComputed();
}

// The caller holds m_hostMutex. m_learned and m_learnedOrder change together: each entry keeps the
// iterator of its own list node, which makes refreshing and removing it possible without a search.
void RouteManager::rememberLocked(uint32_t address, const std::string& outTag) {
    auto it = m_learned.find(address);
    if (it != m_learned.end()) {
        it->second.outTag = outTag;
        // splice moves the node to the newest end without invalidating the stored iterator.
        m_learnedOrder.splice(m_learnedOrder.end(), m_learnedOrder, it->second.order);
        return;
    }
    size_t capacity = divertSettings().learnedHostCapacity;
    // A loop, because the capacity is read on each call and may be lower than the current size.
    // With capacity 0 it empties the table and the next check stores nothing.
    while (!m_learnedOrder.empty() && m_learned.size() >= capacity) {
        m_learned.erase(m_learnedOrder.front());
        m_learnedOrder.pop_front();
    }
    if (capacity == 0) {
        return;
    }
    // The list node must exist first, because the entry stores its iterator.
    m_learnedOrder.push_back(address);
    m_learned.emplace(address, Learned{outTag, std::prev(m_learnedOrder.end())});
}

void RouteManager::learnHost(uint32_t address, const std::string& outTag) {
    std::lock_guard<std::mutex> lock(m_hostMutex);
    rememberLocked(address, outTag);
}

void RouteManager::addRpcHost(uint32_t address, const std::string& outTag) {
    learnHost(address, outTag);
}

bool RouteManager::lookupSubnet(uint32_t address, std::string& outTag) {
    std::lock_guard<std::recursive_mutex> lock(m_subnetMutex);
    if (m_prefixesInUse == 0) {
        return false;
    }
    for (int prefix = 32; prefix >= 1; --prefix) {
        if ((m_prefixesInUse & (uint64_t{1} << prefix)) == 0) {
            continue;
        }
        const auto& table = m_subnets[static_cast<size_t>(prefix)];
        auto it = table.find(address & prefixMask(static_cast<uint32_t>(prefix)));
        if (it != table.end()) {
            outTag = it->second;
            return true;
        }
    }
    return false;
}

std::string RouteManager::lookUpRoute(uint32_t address) {
    {
        std::lock_guard<std::mutex> lock(m_hostMutex);
        auto learned = m_learned.find(address);
        // An empty outTag counts as no answer here and in the host rules, so the search goes on.
        if (learned != m_learned.end() && !learned->second.outTag.empty()) {
            return learned->second.outTag;
        }
        auto rule = m_hostRules.find(address);
        if (rule != m_hostRules.end() && !rule->second.empty()) {
            return rule->second;
        }
        auto computed = m_computed.find(address);
        if (computed != m_computed.end()) {
            return computed->second;
        }
    }
    std::string result;
    if (!lookupSubnet(address, result)) {
        std::string dotted = ipToDottedString(address);
        if (m_mmdb) {
            std::string code = m_mmdb->lookupCode(dotted);
            auto it = m_geoipActions.find(code);
            // An address without a code, or with a code that has no action, falls back to the
            // default.
            result = (!code.empty() && it != m_geoipActions.end()) ? it->second : m_defaultAction;
            PLOG_DEBUG("find ip use mmdb, %s route action:%s, geoip:%s", dotted.c_str(), result.c_str(),
                       code.c_str());
        } else {
            result = m_defaultAction;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_hostMutex);
        // Unlike learned addresses, computed answers have no age order; the whole table is dropped
        // when full and fills again on demand.
        if (m_computed.size() >= divertSettings().learnedHostCapacity) {
            m_computed.clear();
        }
        m_computed[address] = result;
    }
    PLOG_DEBUG("lookUpRoute ip %s to %s", ipToDottedString(address).c_str(), result.c_str());
    return result;
}

void RouteManager::setDefaultAction(const std::string& outTag) {
    m_defaultAction = outTag;
    forgetComputed();
}

std::string RouteManager::getDefaultAction() const {
    return m_defaultAction;
}

void RouteManager::setGeoipAction(const std::string& code, const std::string& outTag) {
    m_geoipActions[code] = outTag;
    forgetComputed();
}

bool RouteManager::openMmdb(const std::string& path) {
    auto mmdb = std::make_shared<MmdbAdapter>(path);
    bool ok = mmdb->isOpen();
    // The new adapter replaces the previous one whether or not it opened, so hasMmdb is true after
    // a failed call too.
    m_mmdb = std::move(mmdb);
    forgetComputed();
    return ok;
}

void RouteManager::startDivertRpc(const boost::shared_ptr<boost::asio::io_context>& io) {
    // The singleton keeps the callback until it is stopped, so it gets a weak pointer that does
    // not prolong this object's life. The object must be owned by a shared_ptr, otherwise lock
    // yields nothing and commands are ignored.
    std::weak_ptr<RouteManager> weak = weak_from_this();
    Singleton<RpcDivertManager>::instance()->start(io, [weak](uint32_t address, const std::string& outTag) {
        if (auto self = weak.lock()) {
            self->addRpcHost(address, outTag);
        }
    });
}

// Drops rules, learned addresses and the database and stops the command socket; the default action
// and the geoip actions stay.
void RouteManager::clear() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_subnetMutex);
        for (auto& table : m_subnets) {
            table.clear();
        }
        m_prefixesInUse = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_hostMutex);
        m_hostRules.clear();
        m_learned.clear();
        m_learnedOrder.clear();
        m_computed.clear();
    }
    m_mmdb.reset();
    Singleton<RpcDivertManager>::instance()->stop();
}

size_t RouteManager::learnedCount() const {
    std::lock_guard<std::mutex> lock(m_hostMutex);
    return m_learned.size();
}

std::shared_ptr<RouteManager::Snapshot> RouteManager::snapshot() const {
    auto snap = std::make_shared<Snapshot>();
    {
        std::lock_guard<std::mutex> lock(m_hostMutex);
        snap->hostRules = m_hostRules;
        // Walks the list rather than the map, because only the list knows the age order.
        for (uint32_t address : m_learnedOrder) {
            snap->learned.emplace_back(address, m_learned.at(address).outTag);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_subnetMutex);
        snap->subnets = m_subnets;
        snap->prefixesInUse = m_prefixesInUse;
    }
    snap->defaultAction = m_defaultAction;
    snap->mmdb = m_mmdb;
    snap->geoipActions = m_geoipActions;
    return snap;
}

void RouteManager::restore(const Snapshot& snap) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_subnetMutex);
        m_subnets = snap.subnets;
        m_prefixesInUse = snap.prefixesInUse;
    }
    {
        std::lock_guard<std::mutex> lock(m_hostMutex);
        m_hostRules = snap.hostRules;
        m_learned.clear();
        m_learnedOrder.clear();
        m_computed.clear();
        // Replaying oldest first through rememberLocked rebuilds list, iterators and eviction
        // order; if the capacity has shrunk since, the oldest entries fall out.
        for (const auto& [address, outTag] : snap.learned) {
            rememberLocked(address, outTag);
        }
    }
    m_defaultAction = snap.defaultAction;
    m_mmdb = snap.mmdb;
    m_geoipActions = snap.geoipActions;
}

}  // namespace zvproxy
