/*
 * Applies operations from a JSON document to handlers registered by name, and holds the handler
 * that sets the KCP duplication count. applyOperations() walks the array in order and gives each
 * value to the handler its type names, so a later operation can override an earlier one. The
 * duplication handler compares the measured values with its rules and writes the result to the
 * shared client settings. Its first matching rule wins, so the order of the rules is part of the
 * configuration.
 */
#include "daemon/parse/processingHandlerManager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {

constexpr uint8_t kMaxDup = 5;

// A measured value: a float within single precision, or an unsigned integer
// that fits 32 bits; anything else (or nothing) counts as 0.
float measuredValue(const rapidjson::Value& value, const char* key) {
    if (!value.IsObject()) {
        return 0;
    }
    auto it = value.FindMember(key);
    if (it == value.MemberEnd()) {
        return 0;
    }
    const rapidjson::Value& v = it->value;
    if (v.IsDouble()) {
        double d = v.GetDouble();
        // NaN passes through on purpose of this test; every >= with it is false, so that
        // measurement matches no rule.
        if (std::isnan(d) || std::fabs(d) <= std::numeric_limits<float>::max()) {
            return static_cast<float>(d);
        }
        return 0;
    }
    // Whole numbers arrive here, fractions above: 42 gives 42, while -3 and 4294967296 give 0.
    if (v.IsUint()) {
        return static_cast<float>(v.GetUint());
    }
    return 0;
}

// Counts the leading bytes that agree with the mark, from 0 to 3, stopping at the first difference
// or the end of the text.
size_t bomLength(const std::string& text) {
    size_t n = 0;
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    while (n < 3 && n < text.size() && static_cast<unsigned char>(text[n]) == kBom[n]) {
        ++n;
    }
    return n;
}

}  // namespace

// Without sortNow the rule goes to the end and is tried last, until a later sort.
void DupProcessingHandler::addRule(uint8_t dup, bool sortNow, bool ascending, float delayVariance,
                                   float lostRate) {
    m_rules.push_back(DupRule{delayVariance, lostRate, dup});
    if (sortNow) {
        sortRules(ascending);
    }
}

void DupProcessingHandler::sortRules(bool ascending) {
    // Rules with equal dup keep the order in which they were added.
    std::stable_sort(m_rules.begin(), m_rules.end(), [ascending](const DupRule& a, const DupRule& b) {
        return ascending ? a.dup < b.dup : a.dup > b.dup;
    });
}

void DupProcessingHandler::process(const rapidjson::Value& value) {
    ClientConfigure* settings = Singleton<ClientConfigure>::instance();
    // A nonzero fixed count takes precedence over every measurement.
    if (settings->fixedDup != 0) {
        PLOG_DEBUG("fix kcp dup exist:%d", settings->fixedDup);
        return;
    }
    if (m_rules.empty()) {
        PLOG_DEBUG("ruler list is empty");
        return;
    }
    const float delayVariance = measuredValue(value, "delayVariance");
    const float lostRate = measuredValue(value, "lostRate");
    for (const DupRule& rule : m_rules) {
        // Either threshold is enough. With rules of dup 3 (variance 50, loss 10) and dup 2 (20, 5)
        // sorted highest first, variance 60 picks 3, and variance 30 with loss 2 picks 2; sorted
        // ascending, both pick 2. A missing measurement is 0, which still reaches a threshold of
        // 0.
        if (delayVariance >= rule.delayVariance || lostRate >= rule.lostRate) {
            if (settings->kcpDup != rule.dup) {
                // The stored count is kept within 1 to kMaxDup: 0 becomes 1 and 8 becomes 5.
                settings->kcpDup = rule.dup == 0 ? 1 : std::min(rule.dup, kMaxDup);
            }
            return;
        }
    }
    // Below all thresholds the count returns to 1, so an earlier raise does not last.
    settings->kcpDup = 1;
}

void ProcessingHandlerManager::registerHandler(const std::string& name,
                                               std::unique_ptr<IProcessingHandler> handler) {
    if (!handler) {
        return;
    }
    // emplace() would leave an existing entry in place, so the old one is erased first.
    m_handlers.erase(name);
    m_handlers.emplace(name, std::shared_ptr<IProcessingHandler>(std::move(handler)));
}

void ProcessingHandlerManager::unregisterHandler(const std::string& name) {
    m_handlers.erase(name);
}

void ProcessingHandlerManager::clear() {
    m_handlers.clear();
}

std::shared_ptr<IProcessingHandler> ProcessingHandlerManager::find(const std::string& name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : it->second;
}

void ProcessingHandlerManager::applyOperations(const std::string& text) {
    if (text.empty() || m_handlers.empty()) {
        return;
    }
    const size_t skip = bomLength(text);
    rapidjson::Document doc;
    doc.Parse(text.data() + skip, text.size() - skip);
    if (doc.HasParseError() || !doc.IsObject()) {
        return;
    }
    auto ops = doc.FindMember("operations");
    if (ops == doc.MemberEnd() || !ops->value.IsArray()) {
        return;
    }
    // A bad element is skipped and the rest still run. The loop walks the document and not the
    // table, so a handler may change the registrations meanwhile.
    for (const rapidjson::Value& op : ops->value.GetArray()) {
        if (!op.IsObject()) {
            continue;
        }
        auto type = op.FindMember("type");
        auto value = op.FindMember("value");
        if (type == op.MemberEnd() || !type->value.IsString() || value == op.MemberEnd()) {
            continue;
        }
        // Keep the handler alive even if processing re-registers under its name.
        std::shared_ptr<IProcessingHandler> handler =
            find(std::string(type->value.GetString(), type->value.GetStringLength()));
        if (handler) {
            handler->process(value->value);
        }
    }
}

}  // namespace zvproxy
