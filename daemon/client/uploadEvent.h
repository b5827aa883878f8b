#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zvproxy {

// One event for the app, as the engine client hands it to its owner.
struct UploadEvent {
    int32_t mode = 0;
    int32_t eventId = 0;
    std::string text;
    uint32_t code = 0;
    std::string eventName;
    int32_t code2 = -1;
    std::string message;
};

using UploadCallback = std::function<void(UploadEvent&)>;

// The fixed text that an error event carries for its code; the choice is made
// by the code's remainder modulo 100000, so 303010 and 3010 read the same.
const char* uploadErrorText(int32_t code);

// Records stamped with the client mode and event id of the settings.
UploadEvent makeMessageEvent(uint32_t code, const std::string& eventName, const std::string& message);
UploadEvent makeErrorEvent(int32_t code, const std::string& eventName, int32_t code2,
                           const std::string& message);

// The two report operations without an engine client around them: nothing is
// delivered through an empty callback, and "HAP_UPLOAD" messages are dropped.
void deliverUploadMessage(const UploadCallback& callback, uint32_t code, const std::string& eventName,
                          const std::string& message);
void deliverUploadError(const UploadCallback& callback, int32_t code, const std::string& eventName,
                        int32_t code2, const std::string& message);

}  // namespace zvproxy
