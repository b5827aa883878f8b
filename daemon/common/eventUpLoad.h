#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "daemon/common/singleton.h"

namespace zvproxy {

// Lets engine parts that do not hold the engine client report an event to it.
// The engine client installs its two report operations at initialisation;
// reports made before that are dropped.
class EventUpLoad : public Singleton<EventUpLoad> {
  public:
    using MessageCallback =
        std::function<void(uint32_t code, const std::string& eventName, const std::string& message)>;
    using ErrorCallback = std::function<void(uint32_t code, const std::string& eventName, int32_t secondCode,
                                             const std::string& message)>;

    EventUpLoad() = default;
    ~EventUpLoad() override;

    void setCallbacks(const MessageCallback& message, const ErrorCallback& error);

    void uploadMessage(uint32_t code, const std::string& eventName, const std::string& message) const;
    void uploadError(uint32_t code, const std::string& eventName, int32_t secondCode,
                     const std::string& message) const;

  private:
    MessageCallback m_message;
    ErrorCallback m_error;
};

}  // namespace zvproxy
