#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// The caller's hold on one asynchronous request (an HTTP exchange or a
// record-store save). Its completion runs at most once, on the main thread,
// and only while the request is neither aborted nor its context object gone:
// a screen closed before the reply gets nothing, and a newer search can drop
// an older one with abort(). Copies share the one request; an empty handle
// does nothing.
class RequestHandle {
  public:
    RequestHandle() = default;

    // Drops the completion and cancels what is still running (the network
    // transfer). A save that already started still commits: aborting never
    // undoes a write. Main thread.
    void abort();
    // Neither finished nor aborted.
    bool isActive() const;
    bool isAborted() const;

    // For the services that make requests: a live request tied to context
    // (none: owned by the service itself). When context dies the request is
    // aborted.
    static RequestHandle make(QObject* context);
    // What abort() stops besides the completion; runs at most once.
    void setCanceller(std::function<void()> cancel) const;
    // True exactly once: when the completion may run now (not aborted, the
    // context alive or never given); then the request counts as finished.
    // Main thread.
    bool claimCompletion() const;
    // Ends a request that has no completion to run. Any thread.
    void finish() const;

  private:
    struct State {
        std::atomic<bool> aborted{false};
        std::atomic<bool> finished{false};
        bool hadContext = false;
        QPointer<QObject> context;
        QMetaObject::Connection contextDeath;
        std::mutex cancelMutex;
        std::function<void()> cancel;
    };
    std::shared_ptr<State> m_state;
};
