/*
 * Runs a web page through a WebPageLink, exchanging JSON messages with the page program.
 * viewDidLoad starts the link, sends the set-up and then loads the remembered address; what comes
 * back enters through received, which turns it into signals or actions. Script messages must pass
 * a frame and origin check there before handleScriptMessage acts on them, answering through
 * callPage where a reply is due. A web login fetches the member's details, then closes the page
 * and announces the new login state. m_closed records that the page has ended, so that closed() is
 * emitted once.
 */
#include "Main/WebPage/baseWebViewController.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTimer>

#include "Common/kwToastView.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/identity/commonTool.h"
#include "services/links/safeAddress.h"
#include "services/localisation/dqBundle.h"
#include "services/report/dataUploadManager.h"
#include "services/web/webPageLink.h"

namespace {
Q_LOGGING_CATEGORY(lcWeb, "trimbly.web")

constexpr int kCancelled = -999;

// Keeps the scheme, host and port, so that addresses differing only in path, query, fragment or
// user name compare as equal strings.
QString originOf(const QUrl& url) {
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}
}  // namespace

// The methods list serves twice: it goes to the page program in the set-up, and
// handleScriptMessage drops names that are not in it.
BaseWebViewController::BaseWebViewController(WebPageServices services, QObject* parent)
    : QObject(parent),
      methods{"showNativeToast",        "getAuthenticationInfo",
              "closeWebView",           "closeLoginWindow",
              "loginComplete",          "getCustomUserAgent",
              "loginWithoutAccount",    "registerComplete",
              "openLoginComponent",     "closeServerVC",
              "needOfflineOtherDevice", "jumpAppPage",
              "toCustomerService",      "dataUpload"},
      m_services(std::move(services)) {
    // Calling an empty std::function throws, so a default is put in here and the later calls need
    // no check.
    if (!m_services.openExternal) {
        m_services.openExternal = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    }
}

BaseWebViewController::~BaseWebViewController() {
    // The link is a child object, deleted only by the QObject base destructor after this class's
    // members are gone, so it is stopped here while they still exist.
    if (m_link != nullptr) {
        m_link->stop();
    }
}

QString BaseWebViewController::webPageHost(const AppSettings& settings) {
    return settings.string(QStringLiteral("kWebPageHost"));
}

// Built afresh at each call, so the check in received follows later changes to the settings or to
// extraOrigins, while the page program keeps the list it got in the set-up. A configured host that
// is missing, invalid or not https adds nothing.
QStringList BaseWebViewController::serviceOrigins() const {
    QStringList origins;
    const QUrl host(m_services.settings != nullptr ? webPageHost(*m_services.settings) : QString());
    if (host.isValid() && host.scheme() == QLatin1String("https")) {
        origins.append(originOf(host));
    }
    for (const QString& extra : extraOrigins) {
        origins.append(originOf(QUrl(extra)));
    }
    return origins;
}

void BaseWebViewController::viewDidLoad() {
    // A second call does nothing; a new address goes through reload.
    if (m_link != nullptr) {
        return;
    }
    m_link = new WebPageLink(this);
    connect(m_link, &WebPageLink::received, this, &BaseWebViewController::received);
    // The page can end with a "closed" message, with the link finishing, or with both. The flag is
    // set before the signal goes out, so whichever comes second stays silent.
    connect(m_link, &WebPageLink::finished, this, [this] {
        if (!std::exchange(m_closed, true)) {
            emit closed();
        }
    });
    m_link->start();
    // The set-up goes ahead of the first load, so the origins and method names are sent before any
    // page is asked for.
    m_link->send({{"type", "setUp"},
                  {"origins", QJsonArray::fromStringList(serviceOrigins())},
                  {"methods", QJsonArray::fromStringList(methods)},
                  {"width", size.width()},
                  {"height", size.height()}});
    methodAdded = true;
    if (urlString) {
        load(*urlString);
    }
}

// Before viewDidLoad there is no link and the address is dropped, as it is not stored here; reload
// is the call that remembers it.
void BaseWebViewController::load(const QString& address) {
    if (m_link != nullptr) {
        m_link->send({{"type", "load"}, {"url", address}});
    }
}

void BaseWebViewController::reload(const std::optional<QString>& address) {
    if (!address) {
        return;
    }
    // Stored before loading, so an address given before viewDidLoad is loaded once the link
    // starts. On a "refresh" message the argument refers to urlString itself, which makes this a
    // harmless self-assignment.
    urlString = address;
    m_errorShown = false;
    load(*address);
}

// Only asks the link to stop. m_closed and closed() follow when the end is reported back.
void BaseWebViewController::closeWebView() {
    if (m_link != nullptr && !m_closed) {
        m_link->stop();
    }
}

void BaseWebViewController::raiseWindow() {
    if (m_link != nullptr && !m_closed) {
        m_link->send({{"type", "raise"}});
    }
}

void BaseWebViewController::received(const QJsonObject& message) {
    const QString type = message.value("type").toString();
    if (type == "message") {
        const QString name = message.value("name").toString();
        const QString origin = message.value("origin").toString();
        // Both conditions must hold: the message comes from the top frame, and its origin matches
        // an entry of the list exactly. A missing topFrame field reads as false and is refused.
        if (!message.value("topFrame").toBool() || !serviceOrigins().contains(origin)) {
            qCWarning(lcWeb).noquote()
                << "refused the script message" << name << "from" << origin
                << (message.value("topFrame").toBool() ? "(top frame)" : "(inner frame)");
            emit messageRefused(name, origin);
            return;
        }
        // Handled on a later turn of the loop, never inside the link's read.
        QTimer::singleShot(0, this,
                           [this, name, body = message.value("body")] { handleScriptMessage(name, body); });
    } else if (type == "progress") {
        updateProgress(message.value("value").toDouble());
    } else if (type == "loadFinished") {
        emit pageLoaded(message.value("url").toString());
    } else if (type == "loadFailed") {
        const int code = message.value("code").toInt();
        qCInfo(lcWeb).noquote() << "page load failed:" << code << message.value("text").toString();
        emit loadFailed(code);
        // A cancelled load still emits loadFailed, but the error view is not asked for.
        if (code != kCancelled) {
            m_link->send({{"type", "showError"}});
        }
    } else if (type == "errorShown") {
        m_errorShown = true;
        emit errorViewShowing();
    } else if (type == "refresh") {
        reload(urlString);
    } else if (type == "closeRequested") {
        closeWebView();
    } else if (type == "closed") {
        if (!std::exchange(m_closed, true)) {
            emit closed();
        }
    } else if (type == "newWindow") {
        const QUrl url(message.value("url").toString());
        // Only addresses that pass the https service check are handed to the system; for others
        // just the scheme is logged.
        if (isHttpsServiceAddress(url)) {
            m_services.openExternal(url);
        } else {
            qCWarning(lcWeb).noquote() << "a new window for" << url.scheme() << "is not opened";
        }
    } else if (type == "navigationRefused") {
        // Only the origin is logged, which keeps the path and query out of the log.
        qCWarning(lcWeb).noquote() << "the page was kept from"
                                   << originOf(QUrl(message.value("url").toString()));
    } else if (type == "picture") {
        emit pictureTaken(message.value("saved").toBool());
    } else if (type == "raised") {
        // A window that is visible but minimized is reported as not raised.
        emit windowRaised(message.value("visible").toBool() && !message.value("minimized").toBool());
    }
}

// The branches that return early, for a malformed body or an unknown name, emit no messageHandled.
// An optional service that is not set, such as showLoginWindow, skips the action but still counts
// as handled.
void BaseWebViewController::handleScriptMessage(const QString& name, const QJsonValue& body) {
    if (name == "showNativeToast") {
        if (!body.isString()) {
            return;
        }
        // The body is a string that itself holds JSON. If msgStr is absent or not a string, a
        // fixed fallback text is shown.
        const QVariantMap object = CommonTool::dictionaryFromJSONString(body.toString());
        const QVariant text = object.value(QStringLiteral("msgStr"));
        toast(text.typeId() == QMetaType::QString ? text.toString() : QStringLiteral("未知错误"), true);
    } else if (name == "getAuthenticationInfo") {
        callPage(QStringLiteral("setAuthenticationInfo"), authenticationInfo(*m_services.users));
    } else if (name == "closeWebView" || name == "closeLoginWindow" || name == "closeServerVC") {
        closeWebView();
    } else if (name == "loginComplete" || name == "registerComplete") {
        completeWebLogin(body, name == "registerComplete");
    } else if (name == "getCustomUserAgent") {
        callPage(QStringLiteral("setCustomUserAgent"), CommonTool::userAgentString());
    } else if (name == "openLoginComponent") {
        if (m_services.showLoginWindow) {
            m_services.showLoginWindow();
        }
    } else if (name == "toCustomerService") {
        const QUrl contact(
            CommonTool::contactPageAddress(m_services.users->userInfo(), m_services.users->userExpandInfo()));
        if (contact.scheme() == QLatin1String("https")) {
            m_services.openExternal(contact);
        }
    } else if (name == "dataUpload") {
        // A body that is not an object reads as an empty one, so the key is undefined and the
        // event is dropped. A param that is not an object is passed on as absent.
        const QJsonValue key = body.toObject().value("key");
        if (!key.isString() || m_services.reports == nullptr) {
            return;
        }
        const QJsonValue param = body.toObject().value("param");
        m_services.reports->reportClickEvent(
            key.toString(), param.isObject() ? std::optional(param.toObject()) : std::nullopt);
    } else if (!methods.contains(name)) {
        return;
    }
    // loginWithoutAccount, needOfflineOtherDevice and jumpAppPage do nothing.
    emit messageHandled(name);
}

// Without a string credential nothing starts and no overlay appears. Otherwise the overlay stays
// up until finishCompletion takes it down, on success or failure.
void BaseWebViewController::completeWebLogin(const QJsonValue& body, bool registration) {
    const QJsonValue credential = body.toObject().value("login_credential");
    if (!credential.isString()) {
        return;
    }
    overlay(true);
    // The controller may be destroyed before the answer arrives; the guarded pointer then makes
    // the completion do nothing.
    QPointer<BaseWebViewController> self(this);
    m_services.users->requestMemberDetail(credential.toString(), {}, [self, registration](bool ok) {
        if (self) {
            registration ? self->finishRegister(ok) : self->finishLogin(ok);
        }
    });
}

void BaseWebViewController::finishLogin(bool success) {
    finishCompletion(success, QStringLiteral("trq_login_tip_success"));
}

void BaseWebViewController::finishRegister(bool success) {
    finishCompletion(success, QStringLiteral("trq_regist_tip_success"));
}

// On failure the page stays open and shows the toast itself. On success the page is told to stop
// before loginStateChanged goes out, so listeners run after the close was requested.
void BaseWebViewController::finishCompletion(bool success, const QString& successKey) {
    overlay(false);
    if (!success) {
        toast(DQBundle::text(QStringLiteral("trq_login_getUserInfo_fail")), true);
        return;
    }
    // The page goes away at once: the toast is the app's.
    toast(DQBundle::text(successKey), false);
    closeWebView();
    emit m_services.users->loginStateChanged();
}

QJsonObject BaseWebViewController::authenticationInfo(const ZVUserManager& users) {
    // Signed out, the same keys are sent with empty strings. The flag also guards the member
    // record, which is read only while signed in.
    const bool signedIn = users.isSignedIn();
    const QString token = signedIn ? users.userInfo()->login_credential : QString();
    const QString uid = signedIn ? users.userInfo()->uid : QString();
    const QString name = signedIn ? users.userInfo()->member_name : QString();
    // The device code stands in when there is no platform UUID. It is computed either way, since
    // the argument of value_or is evaluated before the call.
    const QString serial = CommonTool::platformUUID().value_or(CommonTool::deviceCode());
    const QJsonObject device{{"sn", serial},
                             {"mac", serial},
                             {"os", CommonTool::osDescription()},
                             {"cpu", QString()},
                             {"deviceModel", CommonTool::machineIdentifier()}};
    const QJsonObject deviceInfo{
        {"clientType", 60},         {"clientVersion", CommonTool::appVersion()},
        {"memberName", name},       {"acctMember", name},
        {"networkingWay", "Wi-Fi"}, {"appType", QJsonObject{{"code", "1"}, {"name", "ios"}}},
        {"deviceInfo", device}};
    return {{"ZVUserAgent", CommonTool::userAgentString()}, {"token", token},   {"uid", uid},
            {"version", CommonTool::appVersion()},          {"userName", name}, {"deviceInfo", deviceInfo}};
}

void BaseWebViewController::callPage(const QString& function, const QJsonValue& argument) {
    if (m_link == nullptr) {
        return;
    }
    // The page program puts both in as JSON values, never as script text.
    m_link->send({{"type", "call"}, {"function", function}, {"argument", argument}});
}

// A toast meant for the page falls back to the app's toasts when the link is not started or the
// page has ended. toastShown is emitted even if neither can show it.
void BaseWebViewController::toast(const QString& text, bool inPage) {
    if (inPage && m_link != nullptr && !m_closed) {
        m_link->send({{"type", "toast"}, {"text", text}});
    } else if (m_services.toasts != nullptr) {
        m_services.toasts->show(text);
    }
    emit toastShown(text);
}

void BaseWebViewController::overlay(bool shown) {
    if (m_link != nullptr) {
        m_link->send({{"type", "overlay"}, {"shown", shown}});
    }
    emit overlayChanged(shown);
}

// Reports of 0.1, 0.5 and 1.0 show the overlay once and then hide it. In a later load the flag is
// still set, so 0.2 shows nothing and 1.0 sends the hide again. A first report of 1.0 sends
// nothing.
void BaseWebViewController::updateProgress(double progress) {
    if (progress < 1.0) {
        if (!m_loadingMade) {
            m_loadingMade = true;  // the first load only
            overlay(true);
        }
    } else if (m_loadingMade) {
        overlay(false);
    }
}

// The outcome arrives later as a "picture" message and leaves as pictureTaken; without a link
// there is no signal.
void BaseWebViewController::takePicture(const QString& path) {
    if (m_link != nullptr) {
        m_link->send({{"type", "picture"}, {"path", path}});
    }
}

// Zero stands for no link, as before viewDidLoad.
qint64 BaseWebViewController::pageProcessId() const {
    return m_link != nullptr ? m_link->processId() : 0;
}
