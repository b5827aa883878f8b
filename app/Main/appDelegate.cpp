/*
 * Carries the process from launch to exit and sees to it that a second launch hands over to the
 * first. SingleInstance settles who is first with a file lock; a later launch sends a line over a
 * local socket, which the first turns into reopenRequested. AppDelegate runs injected steps by
 * name, holding the launch set-up back until the version check replies. Quitting goes through
 * requestTerminate, which may ask first, then terminateNow, which tears down and, if a relaunch is
 * wanted, frees the instance name before starting the next process.
 */
#include "Main/appDelegate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTextEdit>
#include <QWidget>

#include "Main/mainText.h"
#include "services/common/alertPresenter.h"
#include "services/identity/commonTool.h"

namespace trimbly {

namespace {
Q_LOGGING_CATEGORY(lcStart, "trimbly.start")
}  // namespace

// --- paste shortcut ---

GlobalShortcutHandler::GlobalShortcutHandler(QObject* parent) : QObject(parent) {
    // Installed on the application object, the filter sees key events before the target widget
    // does, so it can take them over.
    qApp->installEventFilter(this);
}

// Returning true stops delivery, so the field's own Ctrl+V handling does not paste a second time.
bool GlobalShortcutHandler::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) {
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is masked out, then the rest must equal Ctrl exactly: Ctrl+Shift+V does not
    // match and passes on.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    if (key->key() != Qt::Key_V || mods != Qt::ControlModifier) {
        return false;
    }
    QWidget* focus = QApplication::focusWidget();
    // The key event goes to the focused widget first and then, unhandled, up
    // its parents: paste once, at the first delivery.
    if (watched != focus) {
        // Also taken when nothing has the focus: focus is then null and cannot equal watched, so
        // the casts below work on a real widget.
        return false;
    }
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        // A read-only field still consumes the key; it just gets no text.
        if (!line->isReadOnly()) {
            line->paste();
        }
        return true;
    }
    if (auto* text = qobject_cast<QTextEdit*>(focus)) {
        if (!text->isReadOnly()) {
            text->paste();
        }
        return true;
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        if (!plain->isReadOnly()) {
            plain->paste();
        }
        return true;
    }
    return false;
}

// --- one instance ---

SingleInstance::SingleInstance(const QString& name, QObject* parent) : QObject(parent) {
    // The runtime folder is the user's own (mode 0700), so no other user can
    // take the name first or answer in its place.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        dir = QDir::tempPath();
    }
    // The user id keeps the names of different users apart in a shared folder: name "app" with uid
    // 1000 gives "app-1000.sock", and lockPath() adds ".lock" to that.
    m_path = QDir(dir).filePath(QStringLiteral("%1-%2.sock").arg(name).arg(getuid()));
}

SingleInstance::~SingleInstance() {
    release();
}

namespace {

// Tells the first instance to come forward: connect(2) on a non-blocking
// Unix socket answers at once (a listener whose queue is full says EAGAIN),
// and the line waits in the socket until the first reads it.
void askFirstInstance(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because the path needs a closing NUL: with a 108-byte sun_path, 107
    // bytes fit and 108 are refused. The NUL comes from the zeroed struct, not from the memcpy.
    if (static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
        qCWarning(lcStart).noquote() << "the single-instance socket path is too long:" << path;
        return;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    static constexpr char kLine[] = "reopen\n";
    // Sends 7 bytes, the text without its NUL. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end this process. A failure is only logged, as the caller
    // gives way to the first instance either way.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, kLine, sizeof kLine - 1, MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof kLine - 1)) {
        qCWarning(lcStart).noquote() << "the running instance did not take the word to come forward:"
                                     << std::strerror(errno);
    }
    ::close(fd);
}

}  // namespace

// False is returned only when another process holds the lock. Every other failure is logged and
// returns true, so an unusable folder costs the single-instance check and not the launch.
bool SingleInstance::claim() {
    // A flock belongs to the open file, so opening and locking again would be refused by our own
    // lock and look like another instance.
    if (m_lock >= 0) {
        return true;
    }
    // O_CLOEXEC keeps started programs from inheriting the descriptor, which would hold the lock
    // after this process ends. The file itself stays on disk; only the lock on it counts, not its
    // presence.
    const int lock =
        ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        qCWarning(lcStart).noquote() << "the single-instance lock" << lockPath()
                                     << "could not be opened:" << std::strerror(errno);
        return true;
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(lock);
        if (error == EWOULDBLOCK) {
            askFirstInstance(m_path);
            return false;
        }
        qCWarning(lcStart).noquote() << "the single-instance lock" << lockPath()
                                     << "could not be taken:" << std::strerror(error);
        return true;
    }
    m_lock = lock;
    // The lock is ours, so a socket file still there was left by a crash.
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Without the socket the lock is still held: later launches end as usual, but their word does
    // not arrive here.
    if (!m_server->listen(m_path)) {
        qCWarning(lcStart).noquote() << "the single-instance socket" << m_path
                                     << "could not be opened:" << m_server->errorString();
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QLocalSocket* peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (peer->readAll().startsWith("reopen")) {
                    emit reopenRequested();
                }
                peer->disconnectFromServer();
            });
            // Deferred deletion, because the signal is emitted by the peer itself.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
    return true;
}

// Can be called again without effect, as happens when the destructor follows a relaunch. The
// server goes first, while the lock is still held: closing it removes the socket file, and after
// the unlock that path could already belong to the next instance.
void SingleInstance::release() {
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
}

// --- start and end ---

void AppDelegate::setNeedRelaunch(bool on) {
    // Without a tool the wish is dropped and needRelaunch() stays false.
    if (m_tool != nullptr) {
        m_tool->needRelaunch = on;
    }
}

bool AppDelegate::needRelaunch() const {
    return m_tool != nullptr && m_tool->needRelaunch;
}

AppDelegate::AppDelegate(StartSteps steps, AlertPresenter* alerts, CommonTool* tool, QObject* parent)
    : QObject(parent), m_steps(std::move(steps)), m_alerts(alerts), m_tool(tool) {
    // These two steps get defaults because they are called without a check; the other steps may
    // stay unset.
    if (!m_steps.startDetached) {
        m_steps.startDetached = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    }
    if (!m_steps.exitEventLoop) {
        m_steps.exitEventLoop = [] { QCoreApplication::quit(); };
    }
}

AppDelegate::~AppDelegate() = default;

// The name is logged before the call and even when the step is unset, so the log shows the order
// reached, not that work was done.
void AppDelegate::step(const QString& name, const std::function<void()>& call) {
    m_stepLog.append(name);
    if (call) {
        call();
    }
}

void AppDelegate::applicationWillFinishLaunching() {
    step(QStringLiteral("recordStore"), m_steps.setUpRecordStore);
    step(QStringLiteral("nodeProbe"), m_steps.startNodeProbe);
}

void AppDelegate::applicationDidFinishLaunching() {
    step(QStringLiteral("darkAppearance"), m_steps.applyDarkAppearance);
    m_stepLog.append(QStringLiteral("versionCheck"));
    if (!m_steps.checkClientVersion) {
        launchSetup();
        return;
    }
    QPointer<AppDelegate> self(this);
    // The reply's value is ignored: set-up follows whether or not a newer version exists. The
    // QPointer covers a reply that comes after the delegate is gone.
    m_steps.checkClientVersion([self](bool) {
        if (self) {
            self->launchSetup();
        }
    });
}

void AppDelegate::launchSetup() {
    step(QStringLiteral("launchSetup"), m_steps.launchSetup);
    step(QStringLiteral("pasteShortcut"), [this] {
        // A repeated set-up keeps the existing handler instead of installing a second filter.
        if (!m_shortcuts) {
            m_shortcuts = new GlobalShortcutHandler(this);
        }
    });
    emit launchSetupDone();
}

void AppDelegate::requestTerminate() {
    if (m_asking || m_terminated) {
        return;
    }
    // With no acceleration running, or no presenter to ask through, the app quits without a
    // question.
    if (!m_steps.accelerating || !m_steps.accelerating() || !m_alerts) {
        terminateNow();
        return;
    }
    // Set before open(), so that an answer given during that call can clear it and not be
    // overwritten.
    m_asking = true;
    AlertRequest request;
    request.message = mainText(QStringLiteral("wlm_acc_exit_app_title")) + QStringLiteral("\n\n") +
                      mainText(QStringLiteral("wlm_acc_exit_app_content"));
    // The order matters: the callback takes index 0 as proceed and any other value as cancel.
    request.buttons = {mainText(QStringLiteral("wlm_alert_proceed_title")),
                       mainText(QStringLiteral("wlm_alert_cancel_title"))};
    QPointer<AppDelegate> self(this);
    m_alerts->open(request, [self](int pressed) {
        if (!self) {
            return;
        }
        self->m_asking = false;
        if (pressed != 0) {
            return;  // cancelled: the app and the acceleration go on
        }
        // Stopped before terminateNow(), while the record store and the event loop are still
        // there.
        if (self->m_steps.stopAcceleration) {
            self->m_steps.stopAcceleration();
        }
        self->terminateNow();
    });
}

// The flag is set first, so a listener of terminating() that asks to quit again is ignored.
// Tear-down and relaunch finish before the event loop is told to end.
void AppDelegate::terminateNow() {
    m_terminated = true;
    emit terminating();
    applicationWillTerminate();
    m_steps.exitEventLoop();
}

void AppDelegate::applicationWillTerminate() {
    step(QStringLiteral("tearDownRecordStore"), m_steps.tearDownRecordStore);
    if (!needRelaunch()) {
        return;
    }
    // The next instance must find the name free, or it would only bring this
    // (ending) one forward.
    if (m_instance) {
        m_instance->release();
    }
    const QString program = QCoreApplication::applicationFilePath();
    m_stepLog.append(QStringLiteral("relaunch"));
    // The new process is detached and outlives this one. If it cannot start, the quit still goes
    // on.
    if (!m_steps.startDetached(program, m_arguments)) {
        qCWarning(lcStart).noquote() << "the app could not be started again:" << program;
    }
}

void AppDelegate::applicationShouldHandleReopen() {
    QWidget* window = m_mainWindow;
    // The main window may be unset or already deleted; the first top-level widget Qt lists then
    // stands in.
    if (!window) {
        const QWidgetList windows = QApplication::topLevelWidgets();
        window = windows.isEmpty() ? nullptr : windows.first();
    }
    if (!window) {
        return;
    }
    // show() alone would leave a minimised window minimised.
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace trimbly
