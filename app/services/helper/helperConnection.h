#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The app's connection to the helper daemon over its Unix socket (the frames
// of platform/xpc). Calls may be made from any thread; replies, the
// interruption and the invalidation handlers run on the connection's own
// reader thread (its reply queue). A reply of null (nothing stored for
// getMessage:reply:) is dropped with its handler, so no call stays pending.
//
// Before a byte is sent the server's peer credentials must show root: a socket
// served by anyone else is closed unused.
class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
  public:
    using ReplyHandler = std::function<void(const QJsonValue& reply)>;
    using Handler = std::function<void()>;

    explicit HelperConnection(QString socketPath);
    ~HelperConnection();
    HelperConnection(const HelperConnection&) = delete;
    HelperConnection& operator=(const HelperConnection&) = delete;

    // Runs when the daemon's side closes or the connection breaks (the daemon
    // crashed or quit). Set before resume.
    void setInterruptionHandler(Handler handler);
    // Runs once when the connection ends, after an interruption too.
    void setInvalidationHandler(Handler handler);

    // Connects and starts the reader; false (with the reason) when the socket
    // cannot be reached or its server is not root.
    bool resume(QString* error = nullptr);
    // Closes the connection; pending replies are dropped. Safe from any thread
    // but the reader's own handlers, where it only marks the connection.
    void invalidate();
    bool isValid() const { return m_fd.load() >= 0 && !m_ended.load(); }
    // Valid, and the daemon's side has not closed: asks the socket itself, so
    // a daemon that died a moment ago is seen before the reader has run.
    bool isAlive() const;

    // Sends one call; false when it could not be sent (the handler is dropped).
    bool call(const QString& method, const QJsonArray& args, ReplyHandler reply = {});

    // Calls sent whose reply has not come (tests).
    size_t pendingCalls() const;
    // The uid of the server the last resume checked (tests).
    uint serverUid() const { return m_serverUid; }

  private:
    void readLoop();
    void end(bool interrupted);

    QString m_socketPath;
    std::atomic<int> m_fd{-1};
    int m_wake = -1;
    uint m_serverUid = 0;
    std::thread m_reader;
    mutable std::mutex m_mutex;       // the handlers and the pending replies
    mutable std::mutex m_writeMutex;  // one writer at a time
    std::map<qint64, ReplyHandler> m_pending;
    qint64 m_nextId = 1;
    Handler m_interruption;
    Handler m_invalidation;
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_invalidated{false};
};

// The daemon's protocol as the app calls it (ProcessRemoteCallProtocol). Each
// method sends one call; its reply block runs on the connection's reply queue.
class ProcessRemoteCallProtocol {
  public:
    explicit ProcessRemoteCallProtocol(std::shared_ptr<HelperConnection> connection)
        : m_connection(std::move(connection)) {}

    // The version text; an empty optional for a reply that is not text.
    void getVersion(std::function<void(const std::optional<QString>&)> reply);
    void getVpnGw4Address(std::function<void(const QString&)> reply);
    void startConfig(const QJsonObject& start, const QJsonObject& divert,
                     std::function<void(const QString&)> reply);
    void disconnect(std::function<void(const QString&)> reply);
    // Replies only when a message is stored under the identifier.
    void getMessage(const QString& identifier, std::function<void(const QJsonValue&)> reply);

    const std::shared_ptr<HelperConnection>& connection() const { return m_connection; }

  private:
    std::shared_ptr<HelperConnection> m_connection;
};
