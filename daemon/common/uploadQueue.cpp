/*
 * Hands an input's buffer to its Session; an answer of 0 makes UploadQueue keep a non-empty
 * buffer.
 */
#include "daemon/common/uploadQueue.h"

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/session.h"

namespace zvproxy {

uint64_t ToSession::operator()(const BufferPtr& buffer,
                               const std::shared_ptr<EndPointAdapter>& endPoint) const {
    if (owner.isClosed()) {
        return 0;
    }
    if (session != nullptr) {
        return session->sendToOutput(buffer, endPoint);
    }
    // This reference keeps the Session alive until sendToOutput returns.
    const std::shared_ptr<Session> held = owner.getSession();
    return held ? held->sendToOutput(buffer, endPoint) : 0;
}

}  // namespace zvproxy
