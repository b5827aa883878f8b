/*
 * Passes events on to two callbacks that setCallbacks installs together, one for messages and one
 * for errors. Each runs directly on the reporting thread, and an empty one is skipped, since
 * calling an empty std::function throws.
 */
#include "daemon/common/eventUpLoad.h"

namespace zvproxy {

EventUpLoad::~EventUpLoad() = default;

void EventUpLoad::setCallbacks(const MessageCallback& message, const ErrorCallback& error) {
    m_message = message;
    m_error = error;
}

void EventUpLoad::uploadMessage(uint32_t code, const std::string& eventName,
                                const std::string& message) const {
    if (m_message) {
        m_message(code, eventName, message);
    }
}

void EventUpLoad::uploadError(uint32_t code, const std::string& eventName, int32_t secondCode,
                              const std::string& message) const {
    if (m_error) {
        m_error(code, eventName, secondCode, message);
    }
}

}  // namespace zvproxy
