/*
 * Maps five-tuples to outTags by taking the first match in a list sorted from most to least
 * specific, and caches the answers per flow. Rules for a named destination wait in a separate
 * table; onDnsResolved copies them with the answered address into the list and into a bounded
 * queue of learned rules. Adding, deleting or restoring rules empties the cache, since its answers
 * came from the old list. One mutex guards all of this state, and methods ending in Locked expect
 * the caller to hold it.
 */
#include "daemon/divert/quintupleRouteManager.h"

#include <algorithm>

#include "daemon/common/clientConfigure.h"
#include "daemon/divert/divertFiles.h"
#include "daemon/divert/divertText.h"

namespace zvproxy {

size_t QuintupleRouteManager::FlowKeyHash::operator()(const FlowKey& k) const noexcept {
    uint64_t a = (uint64_t{k.srcIp} << 32) | k.destIp;
    // The shifts keep the fields apart: protocol in bits 0 to 7, destination port in 8 to 23,
    // source port in 24 to 39. Ports 1 and 443 with protocol 6 give 0x101BB06. Overlapping fields
    // would make different flows hash alike.
    uint64_t b = (uint64_t{k.srcPort} << 24) | (uint64_t{k.destPort} << 8) | k.protocol;
    uint64_t h = a * 0x9E3779B97F4A7C15ull;
    h ^= (b + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    return static_cast<size_t>(h ^ (h >> 29));
}

void QuintupleRouteManager::addRuleLocked(const QuintupleRule& rule) {
    m_rules.push_back(rule);
    // lookUp stops at the first match, so the order is the priority. Adding 2 to a list of 3, 1
    // gives 3, 2, 1. The sort is stable, so among equals the rule added first wins.
    std::stable_sort(m_rules.begin(), m_rules.end(), [](const QuintupleRule& a, const QuintupleRule& b) {
        return a.specificity > b.specificity;
    });
    // The new rule may outrank the one that a cached answer came from.
    m_flowCache.clear();
}

void QuintupleRouteManager::addRule(const QuintupleRule& rule) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    addRuleLocked(rule);
}

// The key is lowered to fit the lookup in onDnsResolved. The flow cache can stay, because lookUp
// does not read this table.
void QuintupleRouteManager::addDomainRule(const QuintupleRule& rule, const std::string& destDomain) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_domainRules.emplace(lowerAscii(destDomain), rule);
}

void QuintupleRouteManager::deleteRule(const QuintupleRule& rule) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The tag is not compared, so one call removes the rules of this tuple whatever their outTag.
    // A zero field equals only zero: deleting with port 0 leaves a rule for port 443 alone. Domain
    // rules are kept, so a later answer can learn the tuple again.
    auto same = [&rule](const QuintupleRule& r) {
        return r.protocol == rule.protocol && r.srcIp == rule.srcIp && r.srcPort == rule.srcPort &&
               r.destIp == rule.destIp && r.destPort == rule.destPort;
    };
    m_rules.erase(std::remove_if(m_rules.begin(), m_rules.end(), same), m_rules.end());
    m_learned.erase(std::remove_if(m_learned.begin(), m_learned.end(), same), m_learned.end());
    m_flowCache.clear();
}

// Takes out one copy only. If a configured rule equals a learned one, dropping the learned one
// still leaves an entry in the list.
void QuintupleRouteManager::removeFirstEqualLocked(const QuintupleRule& rule) {
    auto it = std::find(m_rules.begin(), m_rules.end(), rule);
    if (it != m_rules.end()) {
        m_rules.erase(it);
    }
}

void QuintupleRouteManager::onDnsResolved(uint32_t address, const std::string& domain) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto range = m_domainRules.equal_range(lowerAscii(domain));
    for (auto it = range.first; it != range.second; ++it) {
        // Works on a copy, so the waiting rule can serve further addresses of the same name.
        QuintupleRule rule = it->second;
        rule.destIp = address;
        // The same answer again adds nothing new.
        if (std::find(m_learned.begin(), m_learned.end(), rule) != m_learned.end()) {
            continue;
        }
        size_t capacity = divertSettings().learnedTupleRuleCapacity;
        // Drops the oldest learned rules from both containers until there is room for one more.
        // With capacity 2 and five entries, four go and the new one makes two.
        while (!m_learned.empty() && m_learned.size() >= capacity) {
            removeFirstEqualLocked(m_learned.front());
            m_learned.pop_front();
        }
        // With capacity 0 the loop has just emptied the queue; going on would store one rule more
        // than allowed.
        if (capacity == 0) {
            continue;
        }
        m_learned.push_back(rule);
        addRuleLocked(rule);
    }
}

std::string QuintupleRouteManager::lookUp(uint32_t srcIp, uint16_t srcPort, uint32_t destIp,
                                          uint16_t destPort, uint8_t protocol) {
    // The key lists both addresses before the ports, unlike the parameters.
    FlowKey key{srcIp, destIp, srcPort, destPort, protocol};
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_rules.empty()) {
        return {};
    }
    auto cached = m_flowCache.find(key);
    if (cached != m_flowCache.end()) {
        return cached->second;
    }
    bool exclusive = Singleton<ClientConfigure>::instance()->isExclusiveNode;
    for (const QuintupleRule& rule : m_rules) {
        // Value 2 switches a rule off on an exclusive node and 3 switches it off elsewhere; other
        // values apply on both.
        if ((exclusive && rule.exclusiveAction == 2) || (!exclusive && rule.exclusiveAction == 3)) {
            continue;
        }
        // Zero in an address or port matches anything, but the protocol must be equal. A rule with
        // protocol 6 and destPort 443 takes every such flow whatever its addresses.
        if (rule.protocol != protocol || (rule.srcIp != 0 && rule.srcIp != srcIp) ||
            (rule.srcPort != 0 && rule.srcPort != srcPort) || (rule.destIp != 0 && rule.destIp != destIp) ||
            (rule.destPort != 0 && rule.destPort != destPort)) {
            continue;
        }
        // A full cache is emptied as a whole, which costs later flows one new scan each.
        if (m_flowCache.size() >= divertSettings().flowCacheCapacity) {
            m_flowCache.clear();
        }
        m_flowCache.emplace(key, rule.outTag);
        return rule.outTag;
    }
    // A miss is not cached, so such a flow is scanned again next time.
    return {};
}

std::string QuintupleRouteManager::lookUp(const std::shared_ptr<EndPointAdapter>& source,
                                          const std::shared_ptr<EndPointAdapter>& destination) {
    if (!destination) {
        return {};
    }
    // With a missing source, zeros are compared, so only rules that leave the source open can
    // match.
    uint32_t srcIp = source ? source->getIpv4HostOrder() : 0;
    uint16_t srcPort = source ? source->getPort() : 0;
    return lookUp(srcIp, srcPort, destination->getIpv4HostOrder(), destination->getPort(),
                  destination->getTransportProtocol());
}

void QuintupleRouteManager::clear() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_rules.clear();
    m_flowCache.clear();
    m_domainRules.clear();
    m_learned.clear();
}

size_t QuintupleRouteManager::ruleCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_rules.size();
}

size_t QuintupleRouteManager::cachedFlowCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_flowCache.size();
}

QuintupleRouteManager::Snapshot QuintupleRouteManager::snapshot() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The flow cache is left out because it can be rebuilt from the rules; restore empties it for
    // the same reason.
    return Snapshot{m_rules, m_domainRules, m_learned};
}

void QuintupleRouteManager::restore(const Snapshot& snapshot) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_rules = snapshot.rules;
    m_domainRules = snapshot.domainRules;
    m_learned = snapshot.learned;
    m_flowCache.clear();
}

}  // namespace zvproxy
