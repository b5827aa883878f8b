/*
 * Chooses a delay for an IPv4 destination from the delayCamouflage rules of the divert document.
 * loadConfig reads each rule's delay with parseDelay, addRule puts the range in order, and
 * insertRules stores it under every address decodeIp can read. getDelay then looks in the cache,
 * in the rules from the longest mask to the shortest, and last at the rule for all addresses. The
 * cache holds ranges, not delays, so each call draws a fresh value.
 */
#include "daemon/icmp/delayCamouflageRuler.h"

#include <cstdlib>

#include "daemon/common/plumoLog.h"
#include "daemon/divert/divertText.h"

namespace zvproxy {

DelayCamouflageRuler::DelayCamouflageRuler() : m_random([] { return std::rand(); }) {}

DelayCamouflageRuler::~DelayCamouflageRuler() {
    m_delayRules.clear();
    m_delayCache.clear();
}

namespace {

// Tells a real "0" from text without a number, since leadingNumber gives 0 for both.
bool startsWithDigit(const std::string& text) {
    return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

// Leading decimal digits, as atoi reads them, capped so that it cannot overflow.
int32_t leadingNumber(const std::string& text) {
    // 64 bits hold one more digit beyond the 32-bit limit, so the test comes before any overflow:
    // "12ms" gives 12 and "99999999999" gives 2147483647.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > 0x7FFFFFFF) {
            return 0x7FFFFFFF;
        }
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// "200" gives 200 and 0, where a second value of 0 means a fixed delay; "100-300" gives 100 and
// 300. A single zero is refused, while "0-0" passes here and is dropped by addRule. On false the
// outputs are untouched.
bool DelayCamouflageRuler::parseDelay(const std::string& text, int32_t& first, int32_t& second) {
    if (text.find('-') == std::string::npos) {
        if (!startsWithDigit(text) || leadingNumber(text) == 0) {
            return false;
        }
        first = leadingNumber(text);
        second = 0;
        return true;
    }
    std::vector<std::string> parts = splitText(text, '-');
    if (parts.size() == 1 && startsWithDigit(parts[0]) && leadingNumber(parts[0]) != 0) {
        first = leadingNumber(parts[0]);
        second = 0;
        return true;
    }
    if (parts.size() == 2 && startsWithDigit(parts[0]) && startsWithDigit(parts[1])) {
        first = leadingNumber(parts[0]);
        second = leadingNumber(parts[1]);
        return true;
    }
    return false;
}

// Reads address/prefix, address:mask or a bare address, which keeps the full mask and so means one
// host. Throws on text it cannot use; insertRules catches that for each address.
DelayCamouflageRuler::IpMask DelayCamouflageRuler::decodeIp(const std::string& text) {
    IpMask result;
    result.mask = 0xFFFFFFFFu;
    if (text.find('/') != std::string::npos) {
        std::vector<std::string> parts = splitText(text, '/');
        if (parts.empty()) {
            throw Ipv4Error("empty address text");
        }
        result.address = parseIpv4(parts[0]);
        if (parts.size() == 2 && startsWithDigit(parts[1])) {
            int32_t n = leadingNumber(parts[1]);
            // leadingNumber caps huge values instead of wrapping them, so they are refused here as
            // well.
            if (n > 32) {
                throw Ipv4Error("prefix length above 32 in '" + text.substr(0, 64) + "'");
            }
            result.mask = prefixMask(static_cast<uint32_t>(n));
        }
    } else if (text.find(':') != std::string::npos) {
        std::vector<std::string> parts = splitText(text, ':');
        if (parts.empty()) {
            throw Ipv4Error("empty address text");
        }
        result.address = parseIpv4(parts[0]);
        if (parts.size() == 2) {
            result.mask = parseIpv4(parts[1]);
        }
    } else {
        result.address = parseIpv4(text);
    }
    return result;
}

void DelayCamouflageRuler::loadConfig(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* icmp = jsonArray(jsonObject(jsonObject(&doc, "divert"), "protocol"), "icmp");
    if (icmp == nullptr) {
        return;
    }
    // Entries with another rulerName, and rulers lacking an address list or a usable delay, are
    // passed over without stopping the load.
    for (const auto& element : icmp->GetArray()) {
        const rapidjson::Value* name = jsonString(&element, "rulerName");
        const rapidjson::Value* rulers = jsonArray(&element, "rulers");
        if (name == nullptr || jsonText(*name) != "delayCamouflage" || rulers == nullptr) {
            continue;
        }
        for (const auto& ruler : rulers->GetArray()) {
            const rapidjson::Value* ips = jsonArray(&ruler, "ip");
            const rapidjson::Value* delay = jsonString(&ruler, "delay");
            if (ips == nullptr || delay == nullptr || delay->GetStringLength() == 0) {
                continue;
            }
            std::set<std::string> texts;
            for (const auto& ip : ips->GetArray()) {
                if (ip.IsString()) {
                    texts.insert(jsonText(ip));
                }
            }
            int32_t first = 0;
            int32_t second = 0;
            if (texts.empty() || !parseDelay(jsonText(*delay), first, second)) {
                continue;
            }
            addRule(first, second, texts);
        }
    }
    PLOG_INFO("init divert filter to config protocol config successfully!");
}

// Leaves every stored range with a minimum of at least 1, which getDelay asks for: "300-100"
// becomes 100 to 300, "0-300" becomes 1 to 300, and "200" stays 200 with a maximum of 0.
void DelayCamouflageRuler::addRule(int32_t first, int32_t second, const std::set<std::string>& ips) {
    if (first == 0 && second == 0) {
        return;
    }
    DelayRange range;
    if (first > second && second > 0) {
        range = {second, first};
    } else {
        range = {first == 0 ? 1 : first, second};
    }
    insertRules(range, ips);
}

void DelayCamouflageRuler::insertRules(const DelayRange& range, const std::set<std::string>& ips) {
    for (const std::string& text : ips) {
        IpMask key;
        try {
            key = decodeIp(text);
        } catch (const std::exception& e) {
            PLOG_ERROR("the ip:%s decode error:%s", text.c_str(), e.what());
            continue;
        }
        if (key.address != 0 && key.mask != 0) {
            // emplace does not overwrite an existing key, so the old entry is erased first and the
            // later rule wins.
            m_delayRules.erase(key);
            // Stored with its own key, whose mask lookupRule compares with the one it is probing.
            m_delayRules.emplace(key, range);
        } else if (key.address == 0 && key.mask == 0) {
            m_delayRules.emplace(key, range);
        }
    }
}

bool DelayCamouflageRuler::lookupRule(uint32_t destination, DelayRange& range) {
    if (m_delayRules.empty()) {
        return false;
    }
    // Starts at a full 32-bit mask and drops one bit per miss, so a narrower rule is tried before
    // a wider one. After eight misses the mask is 0xFFFFFF00; after 32 it is 0, the last probe.
    uint32_t mask = 0xFFFFFFFFu;
    while (true) {
        IpMask probe{destination, mask};
        auto it = m_delayRules.find(probe);
        if (it != m_delayRules.end() && mask >= it->first.mask) {
            range = it->second;
            // The cache is emptied as a whole when full, which bounds its memory; dropped
            // destinations are just looked up again.
            if (m_delayCache.size() >= kCacheCapacity) {
                m_delayCache.clear();
            }
            m_delayCache[destination] = range;
            return true;
        }
        if (mask == 0) {
            return false;
        }
        mask <<= 1;
    }
}

int DelayCamouflageRuler::draw(const DelayRange& range) {
    // A maximum of 0 marks a fixed delay, and equal ends leave nothing to draw.
    if (range.max == 0 || range.max <= range.min) {
        return range.min;
    }
    // Both ends can be drawn: 100 to 300 spans 201 values, and a random 500 gives 500 % 201 = 98,
    // so 198. The unsigned cast keeps a negative random number from yielding a result below the
    // minimum.
    int64_t span = static_cast<int64_t>(range.max) - range.min + 1;
    return static_cast<int>(range.min + static_cast<int64_t>(static_cast<unsigned>(m_random())) % span);
}

// Returns false and leaves delay alone when no rule covers the destination.
bool DelayCamouflageRuler::getDelay(uint32_t destination, int& delay) {
    auto cached = m_delayCache.find(destination);
    if (cached != m_delayCache.end()) {
        delay = draw(cached->second);
        return true;
    }
    if (m_delayRules.empty()) {
        return false;
    }
    DelayRange range;
    if (lookupRule(destination, range) && range.min > 0) {
        delay = draw(range);
        return true;
    }
    // No narrower rule applied, so the rule for all addresses is fetched by its exact key.
    auto any = m_delayRules.find(IpMask{0, 0});
    if (any == m_delayRules.end()) {
        return false;
    }
    if (m_delayCache.size() >= kCacheCapacity) {
        m_delayCache.clear();
    }
    // Cached like any other match, so the next call for this destination skips the probing.
    m_delayCache[destination] = any->second;
    delay = draw(any->second);
    return true;
}

}  // namespace zvproxy
