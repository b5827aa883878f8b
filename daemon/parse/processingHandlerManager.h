#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zvproxy {

// A named packet-processing handler. It reads the JSON value of the operations
// addressed to it; the registry key under which it is kept is given separately.
class IProcessingHandler {
  public:
    explicit IProcessingHandler(std::string name) : m_name(std::move(name)) {}
    virtual ~IProcessingHandler() = default;

    virtual void process(const rapidjson::Value& value) = 0;

    const std::string& name() const { return m_name; }

  private:
    std::string m_name;
};

// When the measured delay variance reaches delayVariance, or the measured loss
// rate reaches lostRate, each KCP datagram is sent dup times.
struct DupRule {
    float delayVariance = 0;
    float lostRate = 0;
    uint8_t dup = 0;
};

// Picks the KCP duplication count from measured delay variance and loss rate.
class DupProcessingHandler : public IProcessingHandler {
  public:
    DupProcessingHandler() : IProcessingHandler("dup") {}

    // Appends one rule; with sortNow the whole list is then sorted as
    // sortRules(ascending) does.
    void addRule(uint8_t dup, bool sortNow, bool ascending, float delayVariance, float lostRate);
    // Orders the rules by dup alone: ascending, or highest first.
    void sortRules(bool ascending);

    void process(const rapidjson::Value& value) override;

    const std::vector<DupRule>& rules() const { return m_rules; }

  private:
    std::vector<DupRule> m_rules;
};

// The process-wide name-to-handler table (reached through
// Singleton<ProcessingHandlerManager>::instance). Used on the engine thread
// only, so the table takes no lock.
class ProcessingHandlerManager {
  public:
    // Takes ownership; a handler already registered under name is released
    // first. A null handler leaves the table unchanged.
    void registerHandler(const std::string& name, std::unique_ptr<IProcessingHandler> handler);
    void unregisterHandler(const std::string& name);
    void clear();

    // Hands every {"type": name, "value": ...} element of the document's
    // "operations" array to the handler registered under name. Malformed
    // documents and unknown names are ignored.
    void applyOperations(const std::string& text);

    std::shared_ptr<IProcessingHandler> find(const std::string& name) const;
    size_t size() const { return m_handlers.size(); }

  private:
    std::unordered_map<std::string, std::shared_ptr<IProcessingHandler>> m_handlers;
};

}  // namespace zvproxy
