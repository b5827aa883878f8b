/*
 * Gets the helper daemon installed at the version that lies beside the installer, and holds the
 * app's connection to it. A check ends in one HelperStatus, handled on the main thread: it runs
 * the success block, starts an install or asks the user. A finished install usually leads to
 * another check, and m_installAttempts keeps that circle from running for ever. Installs go
 * through an external installer process, one of two commands being chosen by m_useLegacyInstall.
 * The connection, its protocol object and the blocks are shared with reader threads under m_mutex.
 */
#include "services/helper/privilegedHelperManager.h"

#include <syslog.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include "platform/blessing/installerExit.h"
#include "services/common/appSettings.h"
#include "services/helper/daemonInfoList.h"
#include "services/localisation/dqBundle.h"

namespace {

constexpr int kVersionTimeoutMs = 10000;
// An installer run waits this long at most (the authorisation dialog included).
constexpr int kInstallerTimeoutMs = 300000;

}  // namespace

PrivilegedHelperManager& PrivilegedHelperManager::shared() {
    // Never deleted, so callbacks that captured this, on reader threads too, do not outlive it.
    static PrivilegedHelperManager* instance = new PrivilegedHelperManager();
    return *instance;
}

PrivilegedHelperManager::PrivilegedHelperManager() {
    qRegisterMetaType<HelperStatus>();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // No answer in time. A daemon that took the connection and never
        // answered is not helped by installing it again (that would go round
        // for ever): the user is asked. Without any connection it is missing.
        auto reported = m_checkReported;
        // The flag is claimed by whichever comes first, the answer or the time-out; the other then
        // does nothing.
        if (reported && !reported->exchange(true)) {
            handleHelperStatus(m_checkHasProxy ? HelperStatus::connectionFail : HelperStatus::noFound);
        }
    });
}

// Read anew on each use, so a changed setting counts from the next check or install. Overriding
// only the installer path moves the bundled daemon's default path with it, as that is built from
// the installer's directory.
PrivilegedHelperManager::Places PrivilegedHelperManager::places() {
    AppSettings& settings = AppSettings::shared();
    Places p;
    p.socketPath =
        settings.string("kHelperSocketPath", QStringLiteral("/run/com.vorel.Pondrake.helper/helper.sock"));
    p.installedPath =
        settings.string("kHelperInstalledPath", QStringLiteral("/usr/local/libexec/") + machServiceName());
    p.installerPath =
        settings.string("kHelperInstallerPath", QString::fromLatin1(zvproxy::blessing::kInstallerPath));
    // The copy the installer installs lies next to it: the check compares
    // the installed daemon's version with that one.
    p.bundledPath = settings.string("kHelperBundledPath", QFileInfo(p.installerPath).absolutePath() +
                                                              QLatin1Char('/') + machServiceName());
    p.pkexecPath = settings.string("kHelperPkexecPath", QStringLiteral("/usr/bin/pkexec"));
    p.elevation = settings.string("kHelperInstallElevation", QStringLiteral("auto"));
    p.installRoot = settings.string("kHelperInstallRoot");
    p.installSource = settings.string("kHelperInstallSource");
    return p;
}

void PrivilegedHelperManager::trace(const QString& line) const {
    const QByteArray text = line.toUtf8();
    // The text goes in as an argument and not as the format, so a percent sign in an error message
    // or path is printed as it is.
    syslog(LOG_NOTICE, "%s", text.constData());
    qInfo("%s", text.constData());
}

// On the main thread the work runs at once, before this returns; from another thread it is queued.
// A check made on the main thread can therefore already have started an install when it returns.
void PrivilegedHelperManager::runOnMain(std::function<void()> work) {
    if (QThread::currentThread() == thread()) {
        work();
    } else {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    }
}

std::optional<QString> PrivilegedHelperManager::bundledVersion(const QString& path) {
    const auto info = readDaemonInfoList(path);
    if (!info) {
        return std::nullopt;
    }
    const QJsonValue version = info->value(QStringLiteral("CFBundleShortVersionString"));
    if (!version.isString()) {
        return std::nullopt;
    }
    return version.toString();
}

// The entry for a fresh request. The checks that follow an install call checkHelperInstall()
// directly, which keeps the count; resetting it there would let failed installs repeat without
// end.
void PrivilegedHelperManager::checkInstall() {
    m_installAttempts = 0;
    checkHelperInstall();
}

// Looks at the cheap signs first: a bundled version that can be read, an installed file, then a
// live connection. Only when these do not settle it does it connect and ask the daemon for its
// version.
void PrivilegedHelperManager::checkHelperInstall() {
    if (m_installer) {
        return;  // the running install checks again once it ended
    }
    m_timer.stop();
    // Each check has its own flag, shared by its report and the timer, so it reports once.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    m_checkReported = reported;
    m_checkHasProxy = false;
    // The version's answer comes on the connection's reader thread: the
    // outcome is handled on the main thread, whichever thread reports it.
    auto report = [this, reported](HelperStatus status) {
        if (!reported->exchange(true)) {
            runOnMain([this, status] { handleHelperStatus(status); });
        }
    };
    const Places p = places();
    const std::optional<QString> bundled = bundledVersion(p.bundledPath);
    if (!bundled) {
        report(HelperStatus::noFound);
        return;
    }
    if (!QFileInfo::exists(p.installedPath)) {
        report(HelperStatus::noFound);
        return;
    }
    // A daemon that went away without a word is noticed here: only a live
    // connection counts.
    std::shared_ptr<ProcessRemoteCallProtocol> helper = processHelper();
    // m_isConnected is set only after a check ended in installed, so on a connection that still
    // lives the version is not asked again.
    if (m_isConnected.load() && helper && helper->connection()->isAlive()) {
        report(HelperStatus::installed);
        return;
    }
    // Started before connecting, so that it covers a failed connection too: m_checkHasProxy is
    // still false then, and the time-out reports noFound, which leads to an install.
    m_timer.start(kVersionTimeoutMs);
    helper = connectHelper({});
    if (!helper) {
        return;  // the time-out reports
    }
    // From here a time-out means that the daemon was reached but stayed silent, which reports
    // connectionFail and asks the user.
    m_checkHasProxy = true;
    const QString want = *bundled;
    helper->getVersion([this, report, want, reported](const std::optional<QString>& answer) {
        trace(QStringLiteral("wlm-helper连接日志: 连接成功 子进程版本号:") + answer.value_or(QString()));
        // The answer arrives on the reader thread, while the timer must be stopped on its own
        // thread.
        QMetaObject::invokeMethod(
            this,
            [this, reported] {
                // A late answer must not stop the timer of a newer check, whose flag is a
                // different object.
                if (reported == m_checkReported) {
                    m_timer.stop();
                }
            },
            Qt::QueuedConnection);
        // The texts must be equal; there is no ordering. With 1.2.0 bundled, an installed 1.3.0 or
        // 1.2 gives needUpdate, and so does an answer that is not text.
        report(answer && *answer == want ? HelperStatus::installed : HelperStatus::needUpdate);
    });
}

// Runs on the main thread. A missing and an outdated daemon are treated alike, by an install;
// connectionFail never installs by itself.
void PrivilegedHelperManager::handleHelperStatus(HelperStatus status) {
    emit checkFinished(status);
    switch (status) {
        case HelperStatus::installed: {
            m_isConnected = true;
            // Works on a copy taken under the lock, so the block may replace itself while it runs.
            if (Block block = connectionSuccessBlock()) {
                block();
            }
            break;
        }
        case HelperStatus::noFound:
        case HelperStatus::needUpdate:
            installHelper();
            break;
        case HelperStatus::connectionFail:
            m_isConnected = false;
            askToTryAgain();
            break;
    }
}

// The order of the buttons matters: askToTryAgain() takes index 0 as the wish to try again and any
// other as a refusal.
AlertRequest PrivilegedHelperManager::tryAgainRequest() {
    return AlertRequest{DQBundle::text(QStringLiteral("wlm_acc_install_helper_alert_text")),
                        {DQBundle::text(QStringLiteral("wlm_alert_again_title")),
                         DQBundle::text(QStringLiteral("wlm_alert_cancel_title"))}};
}

void PrivilegedHelperManager::askToTryAgain() {
    if (!m_alertPresenter) {
        emit retryDeclined();
        return;
    }
    const AlertRequest request = tryAgainRequest();
    // The presenter may answer at once, from a dialog's loop, or much later;
    // the manager goes on only from here.
    auto answered = std::make_shared<bool>(false);
    m_alertPresenter->open(request, [this, answered](int pressed) {
        // Only the first answer counts, should the presenter report more than once.
        if (std::exchange(*answered, true)) {
            return;
        }
        runOnMain([this, pressed] {
            if (pressed == 0) {
                // With the count at 0 and the legacy route chosen, a retry runs "replace" first.
                // If the check after it still fails, the second attempt uses "install", and after
                // that the user is asked again.
                m_installAttempts = 0;  // the user asked again
                m_useLegacyInstall = true;
                installHelper();
            } else {
                emit retryDeclined();
            }
        });
    });
}

// Allows two installs per request. For example, "install" fails with an internal error,
// afterBless() selects the legacy route and checks, "replace" runs as the second attempt, and if
// the next check fails too, the third entry here ends in connectionFail.
void PrivilegedHelperManager::installHelper() {
    if (m_installer) {
        return;  // one install at a time; its end checks again
    }
    if (m_installAttempts >= 2) {
        // Both routes were tried since the app asked: going on would only
        // alternate between them.
        trace(QStringLiteral("wlm-helper安装日志:安装失败 原因：") + m_lastInstallReason);
        handleHelperStatus(HelperStatus::connectionFail);
        return;
    }
    ++m_installAttempts;
    if (m_useLegacyInstall.load()) {
        trace(QStringLiteral("wlm-helper安装日志:安装HelperShell"));
        // Cleared before the run, so the legacy route is used once each time it is chosen.
        m_useLegacyInstall = false;
        // The daemon's socket is started again by its units: the next check
        // comes a second later, without holding the main thread.
        legacyInstallHelper([this] { QTimer::singleShot(1000, this, [this] { checkHelperInstall(); }); });
        return;
    }
    trace(QStringLiteral("wlm-helper安装日志:安装HelperDaemon"));
    blessHelper([this](int code, bool flag) { afterBless(code, flag); });
}

// Decides what follows an "install" run. Success, a missing authorisation service (1, true) and
// most installer failures lead to a new check, the latter two with the legacy route selected. A
// dismissed prompt (2, true), a refused authorisation (3, true) and disabled units (9, false) stop
// here, since another attempt would meet the same obstacle or ask the user again at once.
void PrivilegedHelperManager::afterBless(int code, bool flag) {
    if (flag && code == 0) {
        m_lastInstallReason.clear();
        trace(QStringLiteral("wlm-helper安装日志:安装HelperDaemon 成功"));
        checkHelperInstall();
        return;
    }
    copyEnableCommand(code, flag);
    m_lastInstallReason = blessErrorText(code, flag);
    trace(QStringLiteral("wlm-helper安装日志:安装HelperDaemon 失败 原因：") + m_lastInstallReason);
    if (flag) {
        if (code == 2) {
            m_useLegacyInstall = false;
            // The block is copied under the lock and run after unlocking, so it may call the
            // setters, which take the same mutex.
            std::unique_lock<std::mutex> lock(m_mutex);
            Block cancel = m_cancelBlock;
            lock.unlock();
            if (cancel) {
                cancel();
            }
        } else if (code == 1) {
            m_useLegacyInstall = true;
            checkHelperInstall();
        } else {
            m_useLegacyInstall = false;
        }
        return;
    }
    if (code == 9) {
        m_useLegacyInstall = false;
        return;
    }
    m_useLegacyInstall = true;
    checkHelperInstall();
}

// Starts the installer with the given command and passes its exit status to done, or -1 when it
// could not run or did not exit normally. Through pkexec the line becomes, for instance,
// "/usr/bin/pkexec <installer> install --root <dir>"; the root and source options are left out
// when their settings are empty.
void PrivilegedHelperManager::runInstaller(const QString& command, std::function<void(int)> done) {
    const Places p = places();
    QStringList args = {command};
    if (!p.installRoot.isEmpty()) {
        args << QStringLiteral("--root") << p.installRoot;
    }
    if (!p.installSource.isEmpty()) {
        args << QStringLiteral("--source") << p.installSource;
    }
    QString program = p.installerPath;
    // "pkexec" always goes through pkexec and "auto" only when the app is not root; any other
    // value starts the installer directly.
    bool viaPkexec = p.elevation == QStringLiteral("pkexec");
    auto finish = [this, command, done = std::move(done)](int status) {
        emit installerFinished(command, status);
        if (done) {
            done(status);
        }
    };
    if (p.elevation == QStringLiteral("auto") && geteuid() != 0) {
        // polkit answers over the system bus; without it no authorisation
        // can be asked for.
        if (!QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) ||
            !QFileInfo(p.pkexecPath).isExecutable()) {
            trace(QStringLiteral("wlm-helper安装日志: no polkit here (no system bus or no pkexec)"));
            // Deferred to the event loop, so done does not run inside this call while the caller
            // is still at work.
            QTimer::singleShot(0, this, [finish] { finish(-1); });
            return;
        }
        viaPkexec = true;
    }
    if (viaPkexec) {
        // pkexec expects the program to run as its first argument, ahead of the installer's own.
        args.prepend(program);
        program = p.pkexecPath;
    }
    auto* process = new QProcess(this);
    // While this is set, checkHelperInstall() and installHelper() return at once; the end of the
    // run takes over from there.
    m_installer = process;
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    // The authorisation prompt may stay open a long while; past this the run
    // is given up.
    auto* limit = new QTimer(process);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, process, [this, process, program] {
        trace(QStringLiteral("wlm-helper安装日志: gave up waiting for ") + program);
        process->kill();
    });
    auto ended = std::make_shared<bool>(false);
    auto end = [this, process, ended, finish](int status) {
        if (std::exchange(*ended, true)) {
            return;
        }
        // Must be cleared before finish(), because done usually checks again and
        // checkHelperInstall() does nothing while an installer is set.
        if (m_installer == process) {
            m_installer = nullptr;
        }
        process->disconnect(this);
        // Deletion is postponed because this runs inside one of the process's own signals.
        process->deleteLater();
        finish(status);
    };
    connect(process, &QProcess::finished, this, [end](int exitCode, QProcess::ExitStatus exitStatus) {
        // A run ended by a signal has no meaningful exit code and counts as -1.
        end(exitStatus == QProcess::NormalExit ? exitCode : -1);
    });
    connect(process, &QProcess::errorOccurred, this, [this, end, program](QProcess::ProcessError error) {
        // Only a failed start is handled here, as no finished signal follows it. After a crash
        // finished does come, and reports the end.
        if (error == QProcess::FailedToStart) {
            trace(QStringLiteral("wlm-helper安装日志: cannot run ") + program);
            end(-1);
        }
    });
    limit->start(kInstallerTimeoutMs);
    process->start(program, args);
}

// The flag tells two groups of codes apart: true covers success and the authorisation step, false
// the installer's own failures. The same number differs between them: (2, true) is a dismissed
// prompt, (2, false) an internal failure. An unlisted status is moved up by 1000, so 50 would
// become 1050 and cannot be mistaken for a named code.
std::pair<int, bool> PrivilegedHelperManager::blessResultForExit(int exitStatus) {
    using namespace zvproxy::blessing;
    switch (exitStatus) {
        case kInstalled:
            return {0, true};
        case -1:  // no authorisation could be asked for
            return {1, true};
        case kPkexecDismissed:
            return {2, true};
        case kPkexecNotAuthorised:
            return {3, true};
        case kNotAuthorised:
            return {4, false};
        case kBadFile:
            return {3, false};
        case kUnitsDisabled:
            return {9, false};
        case kFailed:
            return {2, false};
        default:
            return {1000 + exitStatus, false};
    }
}

void PrivilegedHelperManager::blessHelper(std::function<void(int code, bool flag)> done) {
    // The daemon being replaced closes its connections: let go of ours first,
    // so that its going is not taken for a crash.
    resetConnection();
    runInstaller(QStringLiteral("install"), [this, done = std::move(done)](int status) {
        // Drops a connection that was opened while the installer ran, so the next check talks to
        // the daemon now in place.
        resetConnection();
        const auto [code, flag] = blessResultForExit(status);
        done(code, flag);
    });
}

QString PrivilegedHelperManager::enableCommand() {
    return QStringLiteral(
        "sudo systemctl unmask com.vorel.Pondrake.helper.socket com.vorel.Pondrake.helper.service");
}

// Reads the code together with the flag, as blessResultForExit() pairs them. With the flag set,
// every code but 0 and 1 gives the same text, so a dismissed and a refused prompt read alike.
QString PrivilegedHelperManager::blessErrorText(int code, bool flag) {
    if (flag) {
        if (code == 0) {
            return QString();
        }
        if (code == 1) {
            return QStringLiteral("Failed to create authorization!");
        }
        return QStringLiteral(
            "The user actively cancels the authorization, Failed to get admin authorization! ");
    }
    switch (code) {
        case 2:
            return QStringLiteral("blessError: kSMErrorInternalFailure");
        case 3:
            return QStringLiteral("blessError: kSMErrorInvalidSignature");
        case 4:
            return QStringLiteral("blessError: kSMErrorAuthorizationFailure");
        case 5:
            return QStringLiteral("blessError: kSMErrorToolNotValid");
        case 6:
            return QStringLiteral("blessError: kSMErrorJobNotFound");
        case 7:
            return QStringLiteral("blessError: kSMErrorServiceUnavailable");
        case 9:
            return QStringLiteral("Helper is disabled by other process. Please run \"") + enableCommand() +
                   QStringLiteral("\" in your terminal. The command has been copied to your pasteboard");
        case 10:
            return QStringLiteral("blessError: kSMErrorInvalidPlist");
        default:
            return QStringLiteral("bless unknown error:") + QString::number(code);
    }
}

// Acts only on (9, false), the one result whose error text tells the user that the command was
// copied. Without a writer the command goes to the log.
void PrivilegedHelperManager::copyEnableCommand(int code, bool flag) {
    if (flag || code != 9) {
        return;
    }
    if (m_pasteboardWriter) {
        m_pasteboardWriter(enableCommand());
    } else {
        trace(QStringLiteral("wlm-helper安装日志: no pasteboard for ") + enableCommand());
    }
}

// Set when either install route fails and cleared when an "install" run succeeds.
QString PrivilegedHelperManager::lastInstallReason() const {
    return m_lastInstallReason;
}

// The pointers are cleared before invalidate(), so an interruption already under way on the old
// connection finds that it is no longer the current one and does not run the crash block.
void PrivilegedHelperManager::resetConnection() {
    m_isConnected = false;
    std::shared_ptr<HelperConnection> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = std::move(m_connection);
        m_connection.reset();
        m_processHelper.reset();
    }
    if (old) {
        old->invalidate();
    }
}

std::shared_ptr<ProcessRemoteCallProtocol> PrivilegedHelperManager::createConnectionHelperWithFailture(
    std::function<void(const QString& error)> failure) {
    return connectHelper(std::move(failure));
}

// Makes a new connection the current one, retires the former and returns the protocol object, or
// null after passing the reason to failure. That happens before this returns, on the calling
// thread.
std::shared_ptr<ProcessRemoteCallProtocol> PrivilegedHelperManager::connectHelper(
    std::function<void(const QString&)> failure) {
    auto connection = std::make_shared<HelperConnection>(places().socketPath);
    // Holds the connection weakly: the handler is stored inside that connection, and a strong
    // pointer would keep it alive through itself.
    connection->setInterruptionHandler([this, weak = std::weak_ptr<HelperConnection>(connection)] {
        {
            // Only the current connection speaks for the daemon.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_connection != weak.lock()) {
                return;
            }
        }
        m_isConnected = false;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Copied under the lock and run without it. This is the connection's reader thread, so the
        // block must pass work for the main thread on by itself.
        Block crash = m_carchBlock;
        lock.unlock();
        if (crash) {
            crash();
        }
    });
    std::shared_ptr<HelperConnection> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Done before resume(), because the reader may report an interruption as soon as it
        // starts, and the handler ignores a connection that is not the current one.
        old = std::exchange(m_connection, connection);
    }
    if (old) {
        old->invalidate();
    }
    QString error;
    if (!connection->resume(&error)) {
        if (failure) {
            failure(error);
        }
        trace(QStringLiteral("wlm-helper连接日志: helper获取失败 ") + error);
        return nullptr;
    }
    auto helper = std::make_shared<ProcessRemoteCallProtocol>(connection);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processHelper = helper;
    return helper;
}

// The shared pointer keeps the object usable for the caller even if the connection is reset
// meanwhile; its calls then simply fail to send.
std::shared_ptr<ProcessRemoteCallProtocol> PrivilegedHelperManager::processHelper() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_processHelper;
}

// The lock covers only the exchange: a copy of the former block taken just before may still run
// afterwards.
void PrivilegedHelperManager::setConnectionSuccessBlock(Block block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectionSuccessBlock = std::move(block);
}

void PrivilegedHelperManager::setCarchBlock(Block block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_carchBlock = std::move(block);
}

void PrivilegedHelperManager::setCancelBlock(Block block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelBlock = std::move(block);
}

PrivilegedHelperManager::Block PrivilegedHelperManager::connectionSuccessBlock() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectionSuccessBlock;
}

// Not guarded by m_mutex, so it should be set on the main thread, where askToTryAgain() reads it.
void PrivilegedHelperManager::setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    m_alertPresenter = std::move(presenter);
}

void PrivilegedHelperManager::setPasteboardWriter(std::function<void(const QString&)> writer) {
    m_pasteboardWriter = std::move(writer);
}

void PrivilegedHelperManager::legacyInstallHelper(Block done) {
    // The script route of old: the older copy's units are stopped first, then
    // the same checked, atomic install; no script file is written.
    resetConnection();
    runInstaller(QStringLiteral("replace"), [this, done = std::move(done)](int status) {
        const auto [code, flag] = blessResultForExit(status);
        // A failure is only recorded: done runs either way, and the check it starts finds out
        // whether the daemon works.
        if (!(flag && code == 0)) {
            m_lastInstallReason = blessErrorText(code, flag);
            trace(QStringLiteral("legacyInstallHelper failed: ") + m_lastInstallReason);
        }
        resetConnection();
        if (done) {
            done();
        }
    });
}

// The exit status is not passed to done, which runs after a failed removal too; listeners of
// installerFinished receive it.
void PrivilegedHelperManager::removeInstallHelper(Block done) {
    runInstaller(QStringLiteral("remove"), [this, done = std::move(done)](int) {
        resetConnection();
        if (done) {
            done();
        }
    });
}
