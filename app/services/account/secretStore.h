#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <optional>

// The app's secrets (the login credential, the device code, the member's
// service password) in the Secret Service, through QtKeychain. Calls block
// until the secret service answers (they run a local event loop). When no
// secret service can be reached a secret is kept in this process's memory
// only, with a log line saying so: never written to a file in the clear.
class SecretStore {
  public:
    static SecretStore& shared();

    // The stored value, or none when there is none.
    std::optional<QString> read(const QString& key);
    // True when the secret service took the value; false when it is kept in
    // memory only.
    bool write(const QString& key, const QString& value);
    void remove(const QString& key);

    // True once a call found no secret service.
    bool memoryOnly() const;
    // The secret-service collection attribute that groups our items.
    static QString serviceName();

  private:
    SecretStore() = default;
    void noteMemoryOnly(const QString& key, const QString& why);

    mutable QMutex m_mutex;
    QHash<QString, QString> m_memory;
    bool m_memoryOnly = false;
};
