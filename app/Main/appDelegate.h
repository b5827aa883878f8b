// The app's start and end, in this order. Before launch finishes: the record
// store, then the background node probe. After launch: the dark appearance,
// then the version check; on its reply (at most the request time-out later)
// the launch set-up, then the paste shortcut. At the end: the quit guard while
// an acceleration runs, the record store's tear-down and, after a language
// change, the start of a new instance.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "services/update/appVersionInfo.h"
#include "services/update/appcastFeed.h"

class AlertPresenter;
class CommonTool;
class QLocalServer;

namespace trimbly {

// Ctrl+V sends paste to the focused text field and is consumed; every other
// key passes on. Made once by the launch set-up (the delegate keeps it for the
// app's life); it watches the whole application's keys while it lives.
class GlobalShortcutHandler : public QObject {
    Q_OBJECT
  public:
    explicit GlobalShortcutHandler(QObject* parent = nullptr);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// One running instance per user: the first holds a lock on a file and a
// local socket, both in the user's runtime folder (mode 0700, so no other user
// can take them); a second launch tells it to come to the front and ends.
// Nothing here waits: the lock is taken or refused at once (the kernel drops
// it with a process that dies), and the word to the first instance is one
// non-blocking connect and send.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;
    // True when this process is the first; otherwise the first was asked to
    // come forward (when it could take the word).
    bool claim();
    // Gives the name up (before a relaunch starts the next instance).
    void release();
    QString serverPath() const { return m_path; }
    QString lockPath() const { return m_path + QStringLiteral(".lock"); }

  signals:
    void reopenRequested();

  private:
    QString m_path;
    int m_lock = -1;
    QLocalServer* m_server = nullptr;
};

// The start-up steps, each one call into the services, set by main().
struct StartSteps {
    std::function<void()> setUpRecordStore;
    std::function<void()> startNodeProbe;
    std::function<void()> applyDarkAppearance;
    // The automatic version check; its completion runs once with whether a
    // newer version is on offer.
    std::function<void(std::function<void(bool)>)> checkClientVersion;
    // Client configuration, service clock (with the member refresh) and the
    // log clean-up.
    std::function<void()> launchSetup;
    std::function<void()> tearDownRecordStore;
    // The acceleration: whether one runs, and its stop (sends the disconnect).
    std::function<bool()> accelerating;
    std::function<void()> stopAcceleration;
    // Starts the program again (QProcess::startDetached by default).
    std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
    // Ends the event loop (QCoreApplication::quit by default).
    std::function<void()> exitEventLoop;
};

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    // tool: where needRelaunch is kept (CommonTool's; none: never relaunch).
    AppDelegate(StartSteps steps, AlertPresenter* alerts, CommonTool* tool = nullptr,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void launchSetup();
    // Asks to quit: at once while idle; while accelerating after the user's
    // answer. A request while the question is open is ignored.
    void requestTerminate();
    void applicationWillTerminate();
    // Brings the window back (a second launch, the desktop's reopen).
    void applicationShouldHandleReopen();

    void setMainWindow(QWidget* window) { m_mainWindow = window; }
    void setSingleInstance(SingleInstance* instance) { m_instance = instance; }
    // CommonTool's needRelaunch: set by a language change, read at the end.
    void setNeedRelaunch(bool on);
    bool needRelaunch() const;
    // The paste shortcut, once the launch set-up has made it.
    GlobalShortcutHandler* shortcutHandler() const { return m_shortcuts; }
    bool quitQuestionOpen() const { return m_asking; }
    // The arguments a relaunch passes on (the program's own, without argv[0]).
    void setRelaunchArguments(QStringList arguments) { m_arguments = std::move(arguments); }

    // The names of the start steps in the order they ran (tests, the log).
    const QStringList& stepLog() const { return m_stepLog; }

  signals:
    void launchSetupDone();
    void terminating();

  private:
    void step(const QString& name, const std::function<void()>& call);
    void terminateNow();

    StartSteps m_steps;
    AlertPresenter* m_alerts = nullptr;
    CommonTool* m_tool = nullptr;
    QPointer<GlobalShortcutHandler> m_shortcuts;
    QPointer<QWidget> m_mainWindow;
    QPointer<SingleInstance> m_instance;
    QStringList m_arguments;
    QStringList m_stepLog;
    bool m_asking = false;
    bool m_terminated = false;
};

}  // namespace trimbly
