#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "services/common/alertPresenter.h"
#include "services/helper/helperConnection.h"

// The result of one check of the helper daemon.
enum class HelperStatus { installed, noFound, needUpdate, connectionFail };

// The app's owner of the privileged helper daemon com.vorel.Pondrake.helper:
// finds out whether it is installed and of the version of the copy the app
// carries, installs or replaces it through the installer program (run with
// pkexec, or directly when the app is root), removes it on request, and holds
// the one connection to the daemon with its remote proxy.
//
// Main thread: checks, installs and alerts run there, and every signal is
// emitted there. The installer runs as a child process the manager follows
// through its signals: the main loop keeps turning while it runs (and while
// pkexec shows its authorisation prompt).
//
// Where things are (settings of the app, with these defaults):
//   kHelperSocketPath       /run/com.vorel.Pondrake.helper/helper.sock
//   kHelperInstalledPath    /usr/local/libexec/com.vorel.Pondrake.helper
//   kHelperInstallerPath    /usr/lib/trimbly/pondrake-helper-installer (the path
//                           the polkit action names)
//   kHelperBundledPath      the daemon copy next to the installer
//   kHelperPkexecPath       /usr/bin/pkexec
//   kHelperInstallElevation auto (direct when the app is root, else pkexec), pkexec, direct
//   kHelperInstallRoot, kHelperInstallSource: handed to the installer when set
//     (it honours them only from a root caller).
class PrivilegedHelperManager : public QObject {
    Q_OBJECT
  public:
    using Block = std::function<void()>;

    static PrivilegedHelperManager& shared();
    static QString machServiceName() { return QStringLiteral("com.vorel.Pondrake.helper"); }

    // Checks the daemon; the status goes to its handling. Main thread.
    void checkInstall();
    void resetConnection();
    std::shared_ptr<ProcessRemoteCallProtocol> createConnectionHelperWithFailture(
        std::function<void(const QString& error)> failure);
    // Both run the installer and return at once; done runs on the main
    // thread once it ended and the connection was reset.
    void legacyInstallHelper(Block done = {});
    void removeInstallHelper(Block done = {});
    bool installerRunning() const { return m_installer != nullptr; }

    std::shared_ptr<ProcessRemoteCallProtocol> processHelper() const;
    bool isConnected() const { return m_isConnected.load(); }
    bool useLegacyInstall() const { return m_useLegacyInstall.load(); }

    void setConnectionSuccessBlock(Block block);
    void setCarchBlock(Block block);
    void setCancelBlock(Block block);
    Block connectionSuccessBlock() const;

    // The user interface's alerts and pasteboard (none: no alert is shown, as
    // if cancelled, and the pasteboard is left alone, with a log line).
    void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
    // What the manager asks after it could neither install nor reach the
    // daemon: try again (0) or cancel (1).
    static AlertRequest tryAgainRequest();
    void setPasteboardWriter(std::function<void(const QString&)> writer);

    // The version in the information list of the daemon copy the app carries.
    static std::optional<QString> bundledVersion(const QString& path);
    // The result of an installer run as a code and a flag that the code is an
    // authorisation result (as the blessing service answers).
    static std::pair<int, bool> blessResultForExit(int exitStatus);
    static QString blessErrorText(int code, bool flag);
    static QString enableCommand();
    // The reason of the last failed install ("" after a success).
    QString lastInstallReason() const;

  signals:
    // The outcome of a check, exactly once per check, before the manager acts
    // on it. Also reported when the manager gives up installing after both
    // routes failed (connectionFail).
    void checkFinished(HelperStatus status);
    // The user answered the alert of a connectionFail with anything but "try
    // again" (or no alert could be shown): nothing more happens on its own.
    void retryDeclined();
    // An installer run ended: the command ("install", "replace", "remove") and
    // its exit status (-1 when it could not run or was stopped).
    void installerFinished(const QString& command, int exitStatus);

  private:
    PrivilegedHelperManager();

    struct Places {
        QString socketPath;
        QString installedPath;
        QString bundledPath;
        QString installerPath;
        QString pkexecPath;
        QString elevation;
        QString installRoot;
        QString installSource;
    };
    static Places places();

    void checkHelperInstall();
    void handleHelperStatus(HelperStatus status);
    void installHelper();
    void afterBless(int code, bool flag);
    void askToTryAgain();
    void runOnMain(std::function<void()> work);
    void blessHelper(std::function<void(int code, bool flag)> done);
    void copyEnableCommand(int code, bool flag);
    std::shared_ptr<ProcessRemoteCallProtocol> connectHelper(std::function<void(const QString&)> failure);
    // Starts the installer; done(exit status) runs on the main thread.
    void runInstaller(const QString& command, std::function<void(int)> done);
    void trace(const QString& line) const;

    mutable std::mutex m_mutex;  // the blocks, the connection and the proxy
    Block m_connectionSuccessBlock;
    Block m_carchBlock;
    Block m_cancelBlock;
    std::shared_ptr<HelperConnection> m_connection;
    std::shared_ptr<ProcessRemoteCallProtocol> m_processHelper;
    std::atomic<bool> m_isConnected{false};
    std::atomic<bool> m_useLegacyInstall{false};
    QTimer m_timer;
    // The running check: whether it reported, and whether it got a proxy.
    std::shared_ptr<std::atomic<bool>> m_checkReported;
    bool m_checkHasProxy = false;
    // Installs since the last check the app asked for: the blessing route and
    // the script route get one try each, then the user is asked.
    int m_installAttempts = 0;
    std::shared_ptr<AlertPresenter> m_alertPresenter;
    QProcess* m_installer = nullptr;
    std::function<void(const QString&)> m_pasteboardWriter;
    QString m_lastInstallReason;
};

Q_DECLARE_METATYPE(HelperStatus)
