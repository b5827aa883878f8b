#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

// The app's secrets (the login credential, the device code, the member's
// service password) in the Secret Service, through QtKeychain. Every call
// returns at once; its answer comes later on the main thread, to a callback
// that runs only while its context object lives (destroying the context drops
// the answer). Jobs run in the order they were started, so a read started
// after a write sees it. A secret service that does not answer within the job
// time-out counts as missing. When no secret service can be reached a secret
// is kept in this process's memory only, with a log line saying so: never
// written to a file in the clear. Use from the main thread.
class SecretStore : public QObject {
    Q_OBJECT
  public:
    static SecretStore& shared();

    using ReadDone = std::function<void(const std::optional<QString>& value)>;
    using WriteDone = std::function<void(bool stored)>;

    // The stored value, or none when there is none or it cannot be read.
    void read(const QString& key, const QObject* context, ReadDone done);
    // stored is true when the secret service took the value; false when it is
    // kept in memory only.
    void write(const QString& key, const QString& value, const QObject* context = nullptr,
               WriteDone done = {});
    void remove(const QString& key, const QObject* context = nullptr, std::function<void()> done = {});

    // True once a call found no secret service.
    bool memoryOnly() const { return m_memoryOnly; }
    // The secret-service collection attribute that groups our items.
    static QString serviceName();

    // How long a job may wait for the secret service: 15 s (a locked keyring
    // whose prompt nobody answers); tests shorten it.
    int jobTimeoutMs() const { return m_jobTimeoutMs; }
    void setJobTimeoutMs(int ms) { m_jobTimeoutMs = ms; }

  private:
    SecretStore() = default;
    void noteMemoryOnly(const QString& key, const QString& why);

    QHash<QString, QString> m_memory;
    bool m_memoryOnly = false;
    int m_jobTimeoutMs = 15000;
};
