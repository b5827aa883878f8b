#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>

// What the start chain needs of the helper daemon: its installation and
// connection, the wait for a stopped acceleration to be reported off, and the
// hand-over of the two documents. ProcessManagerDaemonLink provides it; tests
// use a fake. Every callback runs on the main thread.
class StartChainDaemon {
  public:
    enum class HelperResult {
        connected,
        authorizationCancelled,  // the administrator authorization was cancelled
        unavailable,             // not installed, not answering, refused
    };

    virtual ~StartChainDaemon() = default;

    // A start of this game begins: the manager notes it as the accelerating
    // game (and the page as its listener).
    virtual void prepareStart(qint64 gameId) { (void)gameId; }

    // Checks (and when needed installs or upgrades) the daemon and connects.
    virtual void connectHelper(std::function<void(HelperResult)> done) = 0;
    // Calls done once the daemon reports the acceleration off (at once when it
    // is off already).
    virtual void waitUntilOff(std::function<void()> done) = 0;
    // Hands both documents over; false when there is no daemon connection to
    // send them to.
    virtual bool startAcceleration(const QJsonObject& accConfig, const QJsonObject& diverConfig) = 0;
};
