#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace zvproxy {

// Which ICMP echo destinations the engine answers itself, and after how many
// milliseconds: the "delayCamouflage" rules of divert.protocol.icmp.
class DelayCamouflageRuler {
  public:
    struct IpMask {
        uint32_t address = 0;
        uint32_t mask = 0;
        uint32_t masked() const { return address & mask; }
    };
    struct DelayRange {
        int32_t min = 0;
        int32_t max = 0;
    };
    // Most destinations whose range is remembered; the cache starts over
    // when it is full.
    static constexpr size_t kCacheCapacity = 65536;

    DelayCamouflageRuler();
    ~DelayCamouflageRuler();

    void loadConfig(const std::string& text);
    // destination in host order; delay in milliseconds.
    bool getDelay(uint32_t destination, int& delay);

    // Random source for drawing from a range; rand() unless replaced.
    void setRandom(std::function<int()> random) { m_random = std::move(random); }
    size_t ruleCount() const { return m_delayRules.size(); }

    static IpMask decodeIp(const std::string& text);
    // The delay text "n" or "a-b"; false when it gives no rule.
    static bool parseDelay(const std::string& text, int32_t& first, int32_t& second);

  private:
    struct Order {
        bool operator()(const IpMask& a, const IpMask& b) const { return a.masked() > b.masked(); }
    };
    void addRule(int32_t first, int32_t second, const std::set<std::string>& ips);
    void insertRules(const DelayRange& range, const std::set<std::string>& ips);
    bool lookupRule(uint32_t destination, DelayRange& range);
    int draw(const DelayRange& range);

    std::map<IpMask, DelayRange, Order> m_delayRules;
    std::map<uint32_t, DelayRange> m_delayCache;
    std::function<int()> m_random;
};

}  // namespace zvproxy
