#include "daemon/common/inputTransportBase.h"

#include <mutex>
#include <unordered_set>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {

// Never destroyed: an input may still be asked its type while the process ends.
const std::string* noType() {
    static const std::string* const none = new std::string();
    return none;
}

const std::string* keptType(const std::string& type) {
    static std::mutex lock;
    static auto* const types = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> hold(lock);
    // The set's elements stay where they are however it grows.
    return &*types->insert(type).first;
}

}  // namespace

InputTransportBase::InputTransportBase() : m_type(noType()) {}

InputTransportBase::~InputTransportBase() = default;

void InputTransportBase::setType(const std::string& type) {
    if (type != *m_type) {
        m_type = type.empty() ? noType() : keptType(type);
    }
}

uint64_t InputTransportBase::upload(BufferPtr, std::shared_ptr<EndPointAdapter>) {
    return 0;
}

int32_t InputTransportBase::handle() {
    return -1;
}

void InputTransportBase::abort() {}

void InputTransportBase::cancel() {}

void InputTransportBase::flush() {}

uint64_t KeptData::offer(const Pass& pass, BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (m_kept.empty() && !m_flushing) {
        const uint64_t taken = pass(buffer, endPoint);
        if (taken != 0) {
            return taken;
        }
    }
    if (m_kept.size() >= m_maxKept) {
        ++m_dropped;
        PLOG_WARN("input keeps %zu unsent packets, dropping the newest", m_kept.size());
        return 0;
    }
    m_kept.emplace_back(std::move(buffer), std::move(endPoint));
    return 0;
}

void KeptData::flush(const Pass& pass) {
    // The pass may lead back here (an output that connects during the send
    // asks for a flush); the outer loop carries on with what is left.
    if (m_flushing) {
        return;
    }
    m_flushing = true;
    while (!m_kept.empty()) {
        auto& front = m_kept.front();
        if (pass(front.first, front.second) == 0) {
            break;
        }
        m_kept.pop_front();
    }
    m_flushing = false;
}

}  // namespace zvproxy
