/*
 * Builds event records and passes them to the app's callback. Both makers start from stamped,
 * which copies the mode and event id from the settings at that moment, and then fill in their own
 * fields. The deliver functions check the callback first, so no record is built without one, and
 * they call it on the caller's thread.
 */
#include "daemon/client/uploadEvent.h"

#include "daemon/client/secretMask.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

const char* uploadErrorText(int32_t code) {
    // 203007 is looked up as 3007. The remainder keeps the sign, so -3010 matches no case and
    // gives the empty text.
    switch (code % 100000) {
        case 1009:
            return "tunnel corrupt";
        case 1017:
            return "config init failed";
        case 2007:
            return "keep alive time out";
        case 2009:
            return "connect to server failed";
        case 3005:
        case 3006:
        case 3007:
        case 3008:
        case 3009:
            return "authentication failed";
        case 3010:
            return "force offline";
        default:
            return "";
    }
}

namespace {

UploadEvent stamped() {
    UploadEvent event;
    const ClientConfigure* settings = ClientConfigure::instance();
    event.mode = static_cast<int32_t>(settings->mode);
    event.eventId = settings->eventId;
    return event;
}

}  // namespace

UploadEvent makeMessageEvent(uint32_t code, const std::string& eventName, const std::string& message) {
    UploadEvent event = stamped();
    event.code = code;
    event.eventName = eventName;
    // The caller's message goes into text here and code2 stays -1; an error event puts it into
    // message and fills text from the code.
    event.text = message;
    return event;
}

UploadEvent makeErrorEvent(int32_t code, const std::string& eventName, int32_t code2,
                           const std::string& message) {
    UploadEvent event = stamped();
    event.code = static_cast<uint32_t>(code);
    event.eventName = eventName;
    event.code2 = code2;
    event.message = message;
    event.text = uploadErrorText(code);
    return event;
}

void deliverUploadMessage(const UploadCallback& callback, uint32_t code, const std::string& eventName,
                          const std::string& message) {
    if (!callback || eventName == "HAP_UPLOAD") {
        return;
    }
    UploadEvent event = makeMessageEvent(code, eventName, message);
    // Event messages are often JSON texts built by the sessions; whatever
    // they carry under a secret key stays out of the log.
    PLOG_DEBUG("upload message:%s", maskSecretsForLog(message).c_str());
    // The callback may change the event, but the record is a local and must not be referenced
    // after the call.
    callback(event);
}

void deliverUploadError(const UploadCallback& callback, int32_t code, const std::string& eventName,
                        int32_t code2, const std::string& message) {
    // Errors have no name filter, so one named "HAP_UPLOAD" is delivered.
    if (!callback) {
        return;
    }
    UploadEvent event = makeErrorEvent(code, eventName, code2, message);
    callback(event);
}

}  // namespace zvproxy
