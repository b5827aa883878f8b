/*
 * Runs one web page in a frameless window under commands read from a local socket, and reports
 * page and user events back over it. Bytes go through readCommands, which cuts them into lines, to
 * handle, which dispatches on the "type" field; replies and events leave through send. A "setUp"
 * command must come first, since it builds the view, the script bridge and the error view that the
 * other steps use. A page message travels from the page's world as a DOM event to the bridge
 * script, over the web channel to PageBridge, and from there to the socket.
 */
#include "webPageWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "Common/appImage.h"
#include "Common/commonNetErrorView.h"
#include "Common/kwToastView.h"
#include "Common/zvLoadingMsgView.h"
#include "pageBridge.h"
#include "services/localisation/dqBundle.h"

namespace {

// A command line longer than this is not the app's: the link is dropped.
constexpr qsizetype kMaxLine = 4 * 1024 * 1024;

// Chromium's code for a load that a newer one replaced or the user stopped;
// the app knows it as the cancelled code.
constexpr int kAborted = -3;
constexpr int kCancelled = -999;

// Keeps scheme, host and any explicit port, with no trailing slash. navigationAllowed compares the
// result as a plain string, so the origins sent in "setUp" must have exactly this form.
QString origin(const QUrl& url) {
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}

QString jsonText(const QJsonValue& value) {
    // An array holding the value, whose brackets are then taken off: valid
    // JSON text for any value, strings and numbers included.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For the string a, the array text is ["a"], five characters; the three from position 1 are
    // "a" with its quotes.
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// In the page's own world: window.webkit.messageHandlers.<name>.postMessage.
// It hands each message as an event to the bridge script below.
QString pageWorldScript(const QStringList& names) {
    // The posted value is encoded twice: once as the body text and again inside the event's
    // detail, so the other world receives a plain string. An undefined body becomes null because
    // JSON.stringify would leave the member out, and a value that cannot be encoded, such as a
    // cyclic object, is also sent as null. The guard at the top keeps handlers that already exist.
    return QStringLiteral(R"JS((function () {
  if (window.webkit && window.webkit.messageHandlers) { return; }
  var names = %1;
  var handlers = {};
  names.forEach(function (name) {
    handlers[name] = { postMessage: function (body) {
      var text;
      try { text = JSON.stringify({ body: body === undefined ? null : body }); }
      catch (e) { text = '{"body":null}'; }
      window.dispatchEvent(new CustomEvent('trimbly-bridge-post',
        { detail: JSON.stringify({ name: name, body: text }) }));
    } };
  });
  window.webkit = { messageHandlers: handlers };
})();)JS")
        .arg(jsonText(QJsonArray::fromStringList(names)));
}

// In the injected scripts' own world, where the page's scripts cannot reach
// the channel: adds the frame's real origin and whether it is the top frame.
QString bridgeWorldScript() {
    // Messages posted before the channel has finished its handshake wait in the queue and are sent
    // in order once the bridge object arrives. A frame without a channel passes its message to the
    // top window, where the listener takes the origin from the browser's event and marks it as not
    // the top frame. That listener skips what the top window posts to itself, since those messages
    // already come through the first listener.
    return QStringLiteral(R"JS((function () {
  var queue = [];
  var bridge = null;
  var isTop = window === window.top;
  var hasChannel = typeof qt !== 'undefined' && !!qt.webChannelTransport;
  function valid(m) { return m && typeof m.name === 'string' && typeof m.body === 'string'; }
  function forward(m, origin, topFrame) {
    if (bridge) { bridge.post(m.name, m.body, origin, topFrame); } else { queue.push([m, origin, topFrame]); }
  }
  window.addEventListener('trimbly-bridge-post', function (event) {
    var m;
    try { m = JSON.parse(event.detail); } catch (e) { return; }
    if (!valid(m)) { return; }
    if (hasChannel) {
      forward(m, window.location.origin, isTop);
    } else if (!isTop) {
      // An inner frame has no channel of its own: the top frame passes its
      // message on with the origin the browser gives it.
      window.top.postMessage({ trimblyBridgeFrame: m }, '*');
    }
  });
  if (!hasChannel || !isTop) { return; }
  window.addEventListener('message', function (event) {
    var m = event.data && event.data.trimblyBridgeFrame;
    if (event.source === window || !valid(m)) { return; }
    forward(m, event.origin, false);
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    queue.forEach(function (q) { bridge.post(q[0].name, q[0].body, q[1], q[2]); });
    queue = [];
  });
})();)JS");
}

// Qt's own client library, read from its resources. It defines the QWebChannel class that the
// bridge script constructs, so it has to stand before that script in the same source.
QString channelLibrary() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QWebEngineScript script(const QString& name, const QString& source, quint32 world) {
    QWebEngineScript s;
    s.setName(name);
    s.setSourceCode(source);
    // Document creation comes before the page's own scripts run, so the handlers are already there
    // when the page first looks for them.
    s.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // Inner frames need both scripts too: one to offer the handlers, the other to relay what they
    // post.
    s.setRunsOnSubFrames(true);
    s.setWorldId(world);
    return s;
}

}  // namespace

// Refuses a navigation of the top frame away from the service's origins.
class GuardedPage : public QWebEnginePage {
  public:
    GuardedPage(QWebEngineProfile* profile, WebPageWindow* window)
        : QWebEnginePage(profile, window), m_window(window) {}

  protected:
    // Returning false makes the engine drop the navigation. The log gets only the origin, while
    // the app gets the full URL and the frame flag, as inner frames can be refused as well.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (m_window->navigationAllowed(url, isMainFrame)) {
            return true;
        }
        qWarning("trimbly-webpage: navigation to %s refused (type %d)", qPrintable(origin(url)), int(type));
        m_window->send({{"type", "navigationRefused"}, {"url", url.toString()}, {"mainFrame", isMainFrame}});
        return false;
    }

  private:
    WebPageWindow* m_window;
};

WebPageWindow::WebPageWindow(QLocalSocket* socket) : m_socket(socket) {
    setWindowFlag(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(m_socket, &QLocalSocket::readyRead, this, &WebPageWindow::readCommands);
    // Tells the app that commands may be sent; until "setUp" arrives there is no view and the
    // window stays hidden.
    send({{"type", "ready"}});
    // Bytes that came in before the connect above have already had their readyRead, and no further
    // signal is due for them. The zero timer reads them once the event loop runs.
    if (m_socket->bytesAvailable() > 0) {
        QTimer::singleShot(0, this, &WebPageWindow::readCommands);
    }
}

WebPageWindow::~WebPageWindow() {
    // The page goes before its profile, as the engine wants.
    if (m_view != nullptr) {
        // Page and profile are both children of this window, and the profile was added first, so
        // Qt's own clean-up would delete it first. The page must be fetched before the view is
        // gone, and deleting the view leaves it alone because the view is not its parent.
        QWebEnginePage* page = m_view->page();
        delete m_view;
        delete page;
    }
}

// One message is one line: compact JSON escapes line breaks inside strings, so the newline can
// only be the separator. Messages for a link that is no longer connected are dropped.
void WebPageWindow::send(const QJsonObject& message) {
    if (m_socket->state() != QLocalSocket::ConnectedState) {
        return;
    }
    m_socket->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    // Pushes the bytes out now instead of at the next turn of the event loop, which matters for
    // "closed", sent just before the program quits.
    m_socket->flush();
}

void WebPageWindow::readCommands() {
    // A read may end in the middle of a command or hold several. With one and a half lines in the
    // buffer, the first is handled and the half stays until the next readyRead.
    m_buffer += m_socket->readAll();
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0) {
            if (m_buffer.size() > kMaxLine) {
                qWarning("trimbly-webpage: over-long command; link dropped");
                // Dropping the link also ends the program, because main connects the socket's
                // disconnected signal to quit.
                m_socket->abort();
            }
            return;
        }
        const QByteArray line = m_buffer.left(end);
        // Taken out before it is handled, so a nested call would go on with the next command and
        // not run this one twice.
        m_buffer.remove(0, end + 1);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (!doc.isObject()) {
            qWarning("trimbly-webpage: command is not a JSON object (%s); dropped",
                     qPrintable(error.errorString()));
            continue;
        }
        handle(doc.object());
    }
}

void WebPageWindow::handle(const QJsonObject& command) {
    const QString type = command.value("type").toString();
    if (type == "setUp") {
        setUp(command);
    } else if (type == "load") {
        load(command.value("url").toString());
    } else if (type == "call") {
        if (m_view == nullptr) {
            return;
        }
        // Name and argument both go in as JSON values, never as script text.
        const QString source =
            QStringLiteral(
                "(function (f, a) { if (typeof window[f] === 'function') { window[f](a); } })(%1, %2);")
                .arg(jsonText(command.value("function")), jsonText(command.value("argument")));
        // Runs in the page's own world, where its functions live, and does nothing if the page has
        // no function of that name. One arg call fills both places, so a "%2" inside the first
        // value is left as text.
        m_view->page()->runJavaScript(source, QWebEngineScript::MainWorld);
    } else if (type == "showError") {
        showErrorView();
    } else if (type == "overlay") {
        if (command.value("shown").toBool()) {
            // A repeated "shown" keeps the overlay already up. The QPointer turns null by itself
            // if the overlay is deleted elsewhere, so the next request makes a new one.
            if (m_overlay.isNull()) {
                m_overlay = ZVLoadingMsgView::show(m_clock, {}, this);
                m_overlay->raise();
            }
        } else if (!m_overlay.isNull()) {
            m_overlay->dismiss();
            m_overlay.clear();
        }
    } else if (type == "toast") {
        m_toasts.show(command.value("text").toString(), {}, Qt::white, this, 2.0);
    } else if (type == "picture") {
        // The reply is sent even when the file could not be written, with "saved" false.
        const bool saved = grab().save(command.value("path").toString(), "PNG");
        send({{"type", "picture"}, {"saved", saved}});
    } else if (type == "raise") {
        // Asked again while open (a second press on sign-in): the window
        // comes back from behind the main window or from the task bar.
        if (isMinimized()) {
            // Clears only the minimized bit, so a window that was also maximized comes back
            // maximized.
            setWindowState(windowState() & ~Qt::WindowMinimized);
        }
        show();
        raise();
        activateWindow();
        send({{"type", "raised"}, {"visible", isVisible()}, {"minimized", isMinimized()}});
    } else if (type == "close") {
        m_closing = true;
        close();
    } else {
        qWarning("trimbly-webpage: unknown command %s; ignored", qPrintable(type));
    }
}

void WebPageWindow::setUp(const QJsonObject& command) {
    // Only the first "setUp" counts; a later one changes neither origins and methods nor the size.
    if (m_view != nullptr) {
        return;
    }
    m_origins = command.value("origins").toVariant().toStringList();
    m_methods = command.value("methods").toVariant().toStringList();
    // The defaults apply when a field is absent or not a number.
    resize(command.value("width").toInt(396), command.value("height").toInt(680));
    setStyleSheet(QStringLiteral("WebPageWindow { background: rgb(19, 20, 21); border-radius: 12px; }"));

    auto* profile = new QWebEngineProfile(this);  // off the record: nothing of the page stays on disk
    // The page's own user agent, as the service expects it.
    profile->setHttpUserAgent(profile->httpUserAgent() + QStringLiteral(" Safari/537.36"));
    auto* page = new GuardedPage(profile, this);
    page->setBackgroundColor(Qt::transparent);
    m_bridge = new PageBridge(this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("bridge"), m_bridge);
    // The channel must be in the same world as the bridge script, which looks for its transport
    // there; the page's own world does not get it.
    page->setWebChannel(m_channel, QWebEngineScript::ApplicationWorld);
    page->scripts().insert(
        script(QStringLiteral("trimbly-page"), pageWorldScript(m_methods), QWebEngineScript::MainWorld));
    page->scripts().insert(script(QStringLiteral("trimbly-bridge"), channelLibrary() + bridgeWorldScript(),
                                  QWebEngineScript::ApplicationWorld));
    connect(m_bridge, &PageBridge::posted, this,
            [this](const QString& name, const QString& body, const QString& from, bool topFrame) {
                // The value comes wrapped as {"body": ...} because a JSON document is parsed here
                // as an object: a posted 5 arrives as {"body":5} and goes to the app as 5.
                const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8());
                send({{"type", "message"},
                      {"name", name},
                      {"body", doc.object().value("body")},
                      {"origin", from},
                      {"topFrame", topFrame}});
            });
    connect(page, &QWebEnginePage::loadProgress, this, [this](int percent) {
        // The engine counts from 0 to 100 and the app is sent a fraction, so 45 becomes 0.45.
        send({{"type", "progress"}, {"value", percent / 100.0}});
    });
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
            send({{"type", "loadFinished"}, {"url", info.url().toString()}});
        } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
            // A replaced load (-3) is reported as -999, the same code as the stopped case below;
            // other codes pass unchanged.
            const int code = info.errorCode() == kAborted ? kCancelled : info.errorCode();
            send({{"type", "loadFailed"},
                  {"url", info.url().toString()},
                  {"code", code},
                  {"text", info.errorString()}});
        } else if (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus) {
            send({{"type", "loadFailed"}, {"url", info.url().toString()}, {"code", kCancelled}});
        }
    });
    connect(page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        // Never a second view: the app decides whether the system browser opens it.
        send({{"type", "newWindow"}, {"url", request.requestedUrl().toString()}});
    });

    m_view = new QWebEngineView(this);
    m_view->setPage(page);
    m_view->setGeometry(rect());
    m_view->setAttribute(Qt::WA_TranslucentBackground);
    connect(m_view, &QWebEngineView::renderProcessTerminated, this, [this] {
        // No URL is sent here, as the end of the page process is not tied to one load.
        send({{"type", "loadFailed"}, {"code", -1}, {"text", "page process ended"}});
    });

    m_errorView = std::make_unique<CommonNetErrorView>();
    m_errorView->setAutoFillBackground(true);
    QPalette palette = m_errorView->palette();
    palette.setColor(QPalette::Window, QColor(20, 20, 20));
    m_errorView->setPalette(palette);
    m_errorView->messageLabel()->setText(DQBundle::text(QStringLiteral("trq_commonNetWork_error_netError")));
    // Refresh does not reload by itself; it only tells the app, which can answer with a "load"
    // command.
    m_errorView->refreshBlock = [this] { send({{"type", "refresh"}}); };
    // As a child of the error view, the button can only be seen while that view is.
    m_closeButton = new QPushButton(m_errorView.get());
    m_closeButton->setFlat(true);
    m_closeButton->setIcon(QIcon(trimbly::appImage(QStringLiteral("btn_common_close_1"))));
    m_closeButton->setIconSize(QSize(16, 16));
    m_closeButton->setGeometry(20, 20, 16, 16);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    connect(m_closeButton, &QPushButton::clicked, this, [this] { send({{"type", "closeRequested"}}); });
    m_errorView->hide();

    watchRenderWidget();
    // The engine can put another input widget behind the view, so it is looked up again at the
    // start of each load.
    connect(m_view, &QWebEngineView::loadStarted, this, &WebPageWindow::watchRenderWidget);
    show();
}

bool WebPageWindow::navigationAllowed(const QUrl& url, bool mainFrame) const {
    // These URLs have no host to compare with the list. They are accepted in inner frames, where
    // about:blank is common, and refused as the top page.
    if (url.scheme() == QLatin1String("about") || url.scheme() == QLatin1String("data")) {
        return !mainFrame;
    }
    if (m_origins.contains(origin(url))) {
        return true;
    }
    // Frames inside a service page (a captcha, say) may come from elsewhere,
    // over https; they never get the bridge's ear (the app checks the origin
    // and the top frame of every message).
    return !mainFrame && url.scheme() == QLatin1String("https");
}

void WebPageWindow::load(const QString& url) {
    if (m_view == nullptr) {
        return;
    }
    m_closeButton->hide();
    QWebEngineHttpRequest request{QUrl(url)};
    request.setHeader("Cache-Control", "no-cache");
    m_view->load(request);
}

void WebPageWindow::showErrorView() {
    // The view has no parent until now. setParent hides a widget, so show must follow, and raise
    // puts it above the web view. The unique_ptr still owns it: that member is destroyed before
    // the QWidget base deletes its children, so it is deleted once.
    m_errorView->setParent(this);
    m_errorView->setGeometry(rect());
    m_errorView->show();
    m_errorView->raise();
    m_closeButton->show();
    send({{"type", "errorShown"}});
}

void WebPageWindow::watchRenderWidget() {
    // Mouse events go to the engine's inner widget, not to the view, and the focus proxy is that
    // widget. It can be null, and the same one is not fitted with the filter twice.
    QWidget* render = m_view->focusProxy();
    if (render != nullptr && render != m_renderWidget) {
        m_renderWidget = render;
        render->installEventFilter(this);
    }
}

bool WebPageWindow::eventFilter(QObject* watched, QEvent* event) {
    // A widget that has since been replaced still carries the filter; its events pass through
    // untouched.
    if (watched != m_renderWidget) {
        return QWidget::eventFilter(watched, event);
    }
    // The top strip of the page moves the window once the pointer has gone
    // far enough; a click there still reaches the page.
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The strip covers rows 0 to 59. Each press sets the flag afresh, so a press lower down or
        // with another button cannot start a move.
        m_pressInStrip = mouse->button() == Qt::LeftButton && mouse->position().y() < kDragStrip;
        m_pressAt = mouse->globalPosition().toPoint();
    } else if (event->type() == QEvent::MouseMove && m_pressInStrip) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Measured in global coordinates from the press. Either axis is enough: a shift of (5, 0)
        // starts the move, (4, 4) does not.
        const QPoint moved = mouse->globalPosition().toPoint() - m_pressAt;
        if (std::abs(moved.x()) >= kDragThreshold || std::abs(moved.y()) >= kDragThreshold) {
            // Cleared before the move begins, so one press sends "windowDrag" once even if no
            // release event follows.
            m_pressInStrip = false;
            send({{"type", "windowDrag"}});
            if (windowHandle() != nullptr) {
                windowHandle()->startSystemMove();
            }
            // Keeps this one move from the page; the press has already gone through to it.
            return true;
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        m_pressInStrip = false;
    }
    return QWidget::eventFilter(watched, event);
}

void WebPageWindow::closeEvent(QCloseEvent* event) {
    // Runs for a "close" command and for a close by the window system alike. The message goes
    // first, while the link is up, and the zero timer lets this handler return before the program
    // quits.
    send({{"type", "closed"}});
    event->accept();
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}
