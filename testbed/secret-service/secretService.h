/*
 * Declares an in-memory Secret Service for tests and a small D-Bus object that steers it.
 * SecretService receives calls for a whole path tree and keeps the items, lock flag, delay and
 * call count; Control passes test commands to the same instance. Changes made through Control
 * therefore affect the next call a client makes.
 */
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QMap>
#include <QObject>
#include <QString>

namespace testSecrets {

// One stored secret.
struct Item {
    QString label;
    QMap<QString, QString> attributes;
    QByteArray value;
    QString contentType;
};

// The Secret Service stand-in: every object below /org/freedesktop/secrets,
// answered by hand so that each reply can be held back.
class SecretService : public QDBusVirtualObject {
    Q_OBJECT
  public:
    explicit SecretService(QDBusConnection bus);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

    void setDelayMs(uint ms) { m_delayMs = ms; }
    // Items are kept across locking and unlocking; the flag changes how calls are answered.
    void setLocked(bool locked) { m_locked = locked; }
    uint itemCount() const { return static_cast<uint>(m_items.size()); }
    uint calls() const { return m_calls; }

  private:
    void answer(const QDBusMessage& reply);
    QDBusMessage secretCall(const QDBusMessage& message);
    QDBusMessage properties(const QDBusMessage& message);
    QList<QDBusObjectPath> itemPaths() const;
    QString newPrompt();

    QDBusConnection m_bus;
    QMap<QString, Item> m_items;  // by object path
    // The counters only go up, so the path of a deleted item is not given to a new one.
    uint m_nextItem = 1;
    uint m_nextSession = 1;
    uint m_nextPrompt = 1;
    uint m_delayMs = 0;
    // Counts method calls that reach handleMessage(), including property reads and calls answered
    // with an error.
    uint m_calls = 0;
    bool m_locked = false;
};

// The tests' handle on the stand-in.
class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vorel.Pondrake.TestSecrets")
  public:
    // Holds a reference, so the service must outlive this object.
    explicit Control(SecretService& service) : m_service(service) {}
  public slots:
    // Applies to replies made from now on; those already waiting keep their old delay.
    void SetDelay(uint ms) { m_service.setDelayMs(ms); }
    void SetLocked(bool locked) { m_service.setLocked(locked); }
    uint ItemCount() { return m_service.itemCount(); }
    uint Calls() { return m_service.calls(); }

  private:
    SecretService& m_service;
};

void registerTypes();

}  // namespace testSecrets
