#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/common/endPointAdapter.h"

namespace zvproxy {

// One five-tuple rule; addresses and ports in host order, 0 = any.
struct QuintupleRule {
    uint32_t srcIp = 0;
    uint16_t srcPort = 0;
    uint32_t destIp = 0;
    uint16_t destPort = 0;
    uint8_t protocol = 0;
    uint8_t specificity = 0;
    // 2: only while the node is not exclusive; 3: only while it is; else always.
    uint32_t exclusiveAction = 2;
    std::string outTag;

    bool operator==(const QuintupleRule&) const = default;
};

// Five-tuple rules: the most specific matching rule gives a flow's outTag.
// Rules bound to a destination domain wait for a DNS answer for it.
class QuintupleRouteManager {
  public:
    void addRule(const QuintupleRule& rule);
    void addDomainRule(const QuintupleRule& rule, const std::string& destDomain);
    // Removes every rule with the same protocol, addresses and ports.
    void deleteRule(const QuintupleRule& rule);
    void onDnsResolved(uint32_t address, const std::string& domain);
    std::string lookUp(const std::shared_ptr<EndPointAdapter>& source,
                       const std::shared_ptr<EndPointAdapter>& destination);
    std::string lookUp(uint32_t srcIp, uint16_t srcPort, uint32_t destIp, uint16_t destPort,
                       uint8_t protocol);
    void clear();

    size_t ruleCount() const;
    size_t cachedFlowCount() const;

    struct Snapshot {
        std::vector<QuintupleRule> rules;
        std::multimap<std::string, QuintupleRule> domainRules;
        std::deque<QuintupleRule> learned;
    };
    Snapshot snapshot() const;
    void restore(const Snapshot& snapshot);

  private:
    struct FlowKey {
        uint32_t srcIp;
        uint32_t destIp;
        uint16_t srcPort;
        uint16_t destPort;
        uint8_t protocol;
        bool operator==(const FlowKey&) const = default;
    };
    struct FlowKeyHash {
        size_t operator()(const FlowKey& k) const noexcept;
    };
    void addRuleLocked(const QuintupleRule& rule);
    void removeFirstEqualLocked(const QuintupleRule& rule);

    mutable std::recursive_mutex m_mutex;
    std::vector<QuintupleRule> m_rules;
    // The flow key holds the whole five-tuple, source address included, so
    // a rule on the source address is never bypassed by a cached decision.
    std::unordered_map<FlowKey, std::string, FlowKeyHash> m_flowCache;
    std::multimap<std::string, QuintupleRule> m_domainRules;
    // Rules made from DNS answers, oldest first, so their number stays bounded.
    std::deque<QuintupleRule> m_learned;
};

}  // namespace zvproxy
