#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class AppSettings;
class WebPageLink;
class ZVUserManager;
class DataUploadManager;
namespace trimbly {
class Toasts;
}

enum class BaseWebViewSourceType { common = 0, customerServer = 1, login = 2 };

// What a service page needs of the app: the member and the settings (both
// required), the report client (none: a page's "dataUpload" is dropped).
struct WebPageServices {
    ZVUserManager* users = nullptr;
    AppSettings* settings = nullptr;
    DataUploadManager* reports = nullptr;
    // The app's toasts, for what the page tells once it has gone.
    trimbly::Toasts* toasts = nullptr;
    // The system browser (QDesktopServices by default).
    std::function<void(const QUrl&)> openExternal;
    // "openLoginComponent"; nothing when unset.
    std::function<void()> showLoginWindow;
};

// One page of the service's web site, shown by the page program, and the
// page's script messages. The page program shows; this decides: which
// messages count (only from the top frame of a service origin), what each
// does, when the error view shows, what opens in the system browser.
class BaseWebViewController : public QObject {
    Q_OBJECT
  public:
    explicit BaseWebViewController(WebPageServices services, QObject* parent = nullptr);
    ~BaseWebViewController() override;

    std::optional<QString> urlString;
    int packageId = 0;
    BaseWebViewSourceType webSoreceType = BaseWebViewSourceType::common;
    QStringList methods;
    bool methodAdded = false;
    // Window size of the page.
    QSize size{396, 680};

    // The origins whose top frame may navigate and speak to the app: the
    // origin of the setting kWebPageHost plus these.
    QStringList extraOrigins;
    QStringList serviceOrigins() const;
    // The sign-in web host (setting kWebPageHost).
    static QString webPageHost(const AppSettings& settings);

    // Starts the page program, registers the message names and loads
    // urlString.
    void viewDidLoad();
    void reload(const std::optional<QString>& address);
    void closeWebView();
    // Brings the page window to the front (restored when minimised).
    void raiseWindow();
    void finishLogin(bool success);
    void finishRegister(bool success);
    void handleScriptMessage(const QString& name, const QJsonValue& body);
    // The authentication-info object handed to the page.
    static QJsonObject authenticationInfo(const ZVUserManager& users);
    // Writes a picture of the page window (tests and the contact sheet).
    void takePicture(const QString& path);
    bool errorViewShown() const { return m_errorShown; }
    // The page program's process, 0 before it runs.
    qint64 pageProcessId() const;

  signals:
    // The page window closed, by the page, the user or the app.
    void closed();
    void errorViewShowing();
    void pageLoaded(const QString& url);
    void loadFailed(int code);
    void messageRefused(const QString& name, const QString& origin);
    void messageHandled(const QString& name);
    void pictureTaken(bool saved);
    void overlayChanged(bool shown);
    void toastShown(const QString& text);
    // The page program brought its window to the front.
    void windowRaised(bool visible);

  private:
    void received(const QJsonObject& message);
    void load(const QString& address);
    void completeWebLogin(const QJsonValue& body, bool registration);
    void finishCompletion(bool success, const QString& successKey);
    void callPage(const QString& function, const QJsonValue& argument);
    void toast(const QString& text, bool inPage);
    void overlay(bool shown);
    void updateProgress(double progress);

    WebPageServices m_services;
    WebPageLink* m_link = nullptr;
    bool m_loadingMade = false;
    bool m_errorShown = false;
    bool m_closed = false;
};
