/*
 * Every copy of a handle shares one State, whose atomic flags decide how the request ends. abort()
 * sets aborted and runs the canceller, while claimCompletion() sets finished and lets the
 * completion run. A service calls setCanceller() once it has something to stop, and the context's
 * death goes through the same abort().
 */
#include "services/net/requestHandle.h"

RequestHandle RequestHandle::make(QObject* context) {
    RequestHandle handle;
    handle.m_state = std::make_shared<State>();
    if (context != nullptr) {
        handle.m_state->hadContext = true;
        handle.m_state->context = context;
        // Only the weak state travels with the connection: a handle kept
        // nowhere else still ends when its context does.
        std::weak_ptr<State> weak = handle.m_state;
        handle.m_state->contextDeath = QObject::connect(context, &QObject::destroyed, [weak] {
            if (const std::shared_ptr<State> state = weak.lock()) {
                RequestHandle alive;
                alive.m_state = state;
                alive.abort();
            }
        });
    }
    return handle;
}

void RequestHandle::abort() {
    // The exchange comes last, so a request that has already finished is not marked aborted as
    // well.
    if (!m_state || m_state->finished.load() || m_state->aborted.exchange(true)) {
        return;
    }
    std::function<void()> cancel;
    {
        std::lock_guard lock(m_state->cancelMutex);
        // The canceller is moved out under the lock but called after it is released, so it may use
        // this handle again without deadlocking on the non-recursive mutex.
        cancel = std::move(m_state->cancel);
        m_state->cancel = nullptr;
    }
    QObject::disconnect(m_state->contextDeath);
    if (cancel) {
        cancel();
    }
}

bool RequestHandle::isActive() const {
    return m_state && !m_state->aborted.load() && !m_state->finished.load();
}

bool RequestHandle::isAborted() const {
    return m_state && m_state->aborted.load();
}

void RequestHandle::setCanceller(std::function<void()> cancel) const {
    if (!m_state) {
        return;
    }
    std::lock_guard lock(m_state->cancelMutex);
    m_state->cancel = std::move(cancel);
}

bool RequestHandle::claimCompletion() const {
    if (!m_state || m_state->aborted.load()) {
        return false;
    }
    // A null QPointer alone cannot tell a dead context from one never given, hence hadContext.
    if (m_state->hadContext && m_state->context.isNull()) {
        return false;
    }
    if (m_state->finished.exchange(true)) {
        return false;
    }
    QObject::disconnect(m_state->contextDeath);
    std::lock_guard lock(m_state->cancelMutex);
    m_state->cancel = nullptr;
    return true;
}

void RequestHandle::finish() const {
    if (m_state) {
        m_state->finished.store(true);
    }
}
