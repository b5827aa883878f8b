#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "services/helper/helperConnection.h"

// The result of one check of the helper daemon.
enum class HelperStatus { installed, noFound, needUpdate, connectionFail };

// The app's owner of the privileged helper daemon com.vorel.Pondrake.helper:
// finds out whether it is installed and of the version of the copy the app
// carries, installs or replaces it through the installer program (run with
// pkexec, or directly when the app is root), removes it on request, and holds
// the one connection to the daemon with its remote proxy.
//
// Where things are (settings of the app, with these defaults):
//   kHelperSocketPath       /run/com.vorel.Pondrake.helper/helper.sock
//   kHelperInstalledPath    /usr/local/libexec/com.vorel.Pondrake.helper
//   kHelperBundledPath      <app dir>/../lib/trimbly/com.vorel.Pondrake.helper
//   kHelperInstallerPath    <app dir>/../lib/trimbly/pondrake-helper-installer
//   kHelperPkexecPath       /usr/bin/pkexec
//   kHelperInstallElevation auto (direct when the app is root, else pkexec), pkexec, direct
//   kHelperInstallRoot, kHelperInstallSource: handed to the installer when set
//     (it honours them only from a root caller).
class PrivilegedHelperManager : public QObject {
    Q_OBJECT
  public:
    using Block = std::function<void()>;
    // An alert: the message and the buttons; answers the index of the button
    // pressed (-1 when none could be shown).
    using AlertPresenter = std::function<int(const QString& message, const QStringList& buttons)>;

    static PrivilegedHelperManager& shared();
    static QString machServiceName() { return QStringLiteral("com.vorel.Pondrake.helper"); }

    // Checks the daemon; the status goes to its handling. Main thread.
    void checkInstall();
    void resetConnection();
    std::shared_ptr<ProcessRemoteCallProtocol> createConnectionHelperWithFailture(
        std::function<void(const QString& error)> failure);
    void legacyInstallHelper();
    void removeInstallHelper();

    std::shared_ptr<ProcessRemoteCallProtocol> processHelper() const;
    bool isConnected() const { return m_isConnected.load(); }
    bool useLegacyInstall() const { return m_useLegacyInstall.load(); }

    void setConnectionSuccessBlock(Block block);
    void setCarchBlock(Block block);
    void setCancelBlock(Block block);
    Block connectionSuccessBlock() const;

    // The user interface's alerts and pasteboard (none: no alert is shown and
    // the pasteboard is left alone, with a log line).
    void setAlertPresenter(AlertPresenter presenter);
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
    // Every status a check reports, as it is reported (any thread).
    void statusReported(HelperStatus status);
    // An installer run ended: the command ("install", "replace", "remove") and its exit status.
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
    void runOnMain(std::function<void()> work);
    std::pair<int, bool> blessHelper();
    void copyEnableCommand(int code, bool flag);
    std::shared_ptr<ProcessRemoteCallProtocol> connectHelper(std::function<void(const QString&)> failure);
    int runInstaller(const QString& command);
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
    AlertPresenter m_alertPresenter;
    std::function<void(const QString&)> m_pasteboardWriter;
    QString m_lastInstallReason;
};

Q_DECLARE_METATYPE(HelperStatus)
