// The service's web pages, as the app shows them: sign-in, register, contact
// and the agreements on the API host, and one page on the report host that
// stands for another site. Their scripts speak the app's script bridge and
// check what the app hands them, reporting the result back through the
// bridge's "dataUpload" (it reaches the report host as a click event named
// "page_check").
#include <QJsonArray>
#include <QJsonDocument>

#include "testbed/service/testService.h"

namespace testService {

namespace {

// Writes one value as a JavaScript literal. QJsonDocument holds just arrays and objects, so the
// value is wrapped in an array and the two brackets are cut off again: signin becomes ["signin"]
// and then "signin", with its quotes. Quotes and backslashes inside a text come out escaped, so
// the callers add no quotes of their own.
QString json(const QJsonValue& value) {
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// The charset in the content type must stay in step with toUtf8(), or letters outside ASCII would
// be shown wrongly.
Reply html(const QString& body) {
    return Reply{200, body.toUtf8(), "text/html; charset=utf-8"};
}

// This goes into the pages as an argument of arg(), not as part of the pattern, so the percent
// signs in its widths are not read as placeholders.
const char* kStyle = R"(<style>
  html, body { margin: 0; background: #131415; color: #ffffff; font: 15px sans-serif; }
  main { padding: 72px 36px 24px; }
  h1 { font-size: 24px; margin: 0 0 8px; }
  p { color: #9a9ca3; margin: 0 0 28px; }
  label { display: block; font-size: 13px; color: #9a9ca3; margin: 16px 0 6px; }
  .field { display: block; box-sizing: border-box; width: 100%; height: 40px; padding: 0 12px; border-radius: 8px;
           background: #22242a; border: 1px solid #2e3037; color: #ffffff; font: inherit; }
  .error { color: #ff6b6b; margin: 14px 0 0; min-height: 18px; }
  button { font: inherit; margin-top: 28px; width: 100%; height: 44px; border: 0; border-radius: 8px;
           background: #4650f0; color: #ffffff; font-size: 16px; }
  small { display: block; margin-top: 18px; color: #9a9ca3; text-align: center; }
</style>)";

// Asks the app for the authentication info and the user agent, checks both
// and reports the result, then runs the test's action.
const char* kBridgeScript = R"(<script>
(function () {
  var handlers = (window.webkit && window.webkit.messageHandlers) || {};
  var got = {};
  function post(name, body) { if (handlers[name]) { handlers[name].postMessage(body); } }
  function check() {
    if (!('info' in got) || !('agent' in got)) { return; }
    var info = got.info || {};
    var device = info.deviceInfo || {};
    post('dataUpload', { key: 'page_check', param: {
      page: PAGE, agent: got.agent, agentType: typeof got.agent,
      agentMatches: got.agent === info.ZVUserAgent,
      token: info.token, uid: info.uid, userName: info.userName, version: info.version,
      clientType: device.clientType, networkingWay: device.networkingWay,
      appType: device.appType, sn: (device.deviceInfo || {}).sn, mac: (device.deviceInfo || {}).mac,
      navigatorAgent: navigator.userAgent } });
    act();
  }
  // The form as a person uses it: the member's own e-mail and password sign
  // in, anything else is refused on the page.
  function submit() {
    var email = document.getElementById('email'), password = document.getElementById('password');
    var error = document.getElementById('error');
    if (!email || !password) { return; }
    if (email.value === SIGNIN_EMAIL && password.value === SIGNIN_PASSWORD) {
      error.textContent = '';
      post(PAGE === 'register' ? 'registerComplete' : 'loginComplete', { login_credential: CREDENTIAL });
    } else {
      error.textContent = 'Wrong e-mail or password.';
    }
  }
  window.addEventListener('DOMContentLoaded', function () {
    var button = document.querySelector('button');
    if (button) { button.addEventListener('click', submit); }
    document.addEventListener('keydown', function (event) { if (event.key === 'Enter') { submit(); } });
  });
  window.setAuthenticationInfo = function (info) { got.info = info; check(); };
  window.setCustomUserAgent = function (agent) { got.agent = agent; check(); };
  function act() {
    if (ACTION === 'login') {
      post('loginComplete', { login_credential: CREDENTIAL });
    } else if (ACTION === 'register' && PAGE === 'signin') {
      location.href = '/register?lang=en';
    } else if (ACTION === 'register') {
      post('registerComplete', { login_credential: CREDENTIAL });
    } else if (ACTION === 'wrongPassword') {
      // A person who mistypes the password: the page's own error line.
      var email = document.getElementById('email'), password = document.getElementById('password');
      if (email && password) { email.value = SIGNIN_EMAIL; password.value = 'not-the-password'; submit(); }
    } else if (ACTION === 'foreignFrame') {
      var frame = document.createElement('iframe');
      frame.src = FOREIGN + '/testbed/foreign-page';
      frame.style.display = 'none';
      document.body.appendChild(frame);
    } else if (ACTION === 'navigateAway') {
      location.href = FOREIGN + '/testbed/foreign-page';
    } else if (ACTION === 'newWindow') {
      window.open(FOREIGN + '/testbed/foreign-page?opened=https');
      window.open('http://127.0.0.1:1/plain');
    }
  }
  // Every click the page gets, for the tests of the window's drag strip.
  document.addEventListener('click', function (event) {
    post('dataUpload', { key: 'page_click', param: { x: event.clientX, y: event.clientY } });
  });
  window.addEventListener('load', function () {
    post('getAuthenticationInfo', '');
    post('getCustomUserAgent', '');
  });
})();
</script>)";

}  // namespace

// buildRoutes() calls this last, after it has cleared the table. The member's credential, e-mail
// and password are copied into the handlers here, so a change to the member in m_world reaches the
// pages only when the routes are built again.
void Service::addPageRoutes() {
    const QJsonObject member = m_world.value("member").toObject();
    const QString credential = member.value("login_credential").toString();
    const QString email = member.value("email").toString();
    const QString password = member.value("password").toString();
    // A browser sends neither the app's User-Agent fields nor Client-Language.
    Expect page{BodyKind::None, {}, true, false, false, false};
    // Appends to the route table, where handle() takes the first entry that fits host, path and
    // method. The path is copied into a QString, so the caller's pointer need not outlive the
    // call.
    auto add = [this](Host host, const char* method, const char* path, const Expect& expect,
                      std::function<Reply(const HttpRequest&, Exchange&)> handler) {
        m_routes.push_back(Route{host, method, QString::fromLatin1(path), expect, std::move(handler)});
    };

    // Builds a form page with the bridge script in it. The four values captured by copy are fixed
    // when the routes are built, but m_pageAction and reportBase() are read at each request. That
    // matters for the report address: routes are built before the servers listen, when its port
    // would still be 0. It also lets a new page action take effect without building the routes
    // again.
    auto pageWithBridge = [this, credential, email, password](const QString& name, const QString& title,
                                                              const QString& line, const QString& button) {
        QString script = QString::fromLatin1(kBridgeScript);
        // The upper-case words in the script are filled in by plain text replacement, one after
        // the other, so a later step also sees what an earlier one put in. The match is case
        // sensitive, which keeps an action such as "foreignFrame" intact when FOREIGN is replaced.
        // A new placeholder must not occur inside another word of the script.
        script.replace("PAGE", json(name))
            .replace("ACTION", json(m_pageAction))
            .replace("CREDENTIAL", json(credential))
            .replace("SIGNIN_EMAIL", json(email))
            .replace("SIGNIN_PASSWORD", json(password))
            .replace("FOREIGN", json(reportBase()));
        // One arg() call with all five texts replaces the markers in a single pass, so a percent
        // sign followed by a digit in the style, the script or a password is left alone. Chained
        // arg() calls would read it as a marker. The title fills both places of %1.
        return html(
            QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>%2</head>"
                           "<body><main><h1>%1</h1><p>%3</p><label for=\"email\">E-mail</label>"
                           "<input class=\"field\" id=\"email\" type=\"email\" aria-label=\"E-mail\">"
                           "<label for=\"password\">Password</label>"
                           "<input class=\"field\" id=\"password\" type=\"password\" aria-label=\"Password\">"
                           "<p class=\"error\" id=\"error\" role=\"alert\"></p><button>%4</button>"
                           "<small>Trouble signing in? Contact us.</small></main>%5</body></html>")
                .arg(title, QString::fromLatin1(kStyle), line, button, script));
    };
    // The name passed first becomes PAGE in the script and decides what the form posts:
    // loginComplete here, registerComplete on the register page. With the action "register" this
    // page just moves on to /register, and the script there finishes the job.
    add(Host::Api, "GET", "/signin", page, [pageWithBridge](const HttpRequest&, Exchange&) {
        return pageWithBridge("signin", "Sign in", "Welcome back. Sign in to accelerate your games.",
                              "Sign in");
    });
    // Same form and same accepted e-mail and password as the sign-in page; the name "register"
    // makes the script post registerComplete instead.
    add(Host::Api, "GET", "/register", page, [pageWithBridge](const HttpRequest&, Exchange&) {
        return pageWithBridge("register", "Create account", "One account for every device.",
                              "Create account");
    });
    // No bridge script goes into this page, so opening it sends no page_check or page_click
    // report.
    add(Host::Api, "GET", "/contact", page, [](const HttpRequest&, Exchange&) {
        return html(
            QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>Contact</title>%1"
                           "</head><body><main><h1>Customer service</h1><p>We answer within a day.</p>"
                           "</main></body></html>")
                .arg(QString::fromLatin1(kStyle)));
    });
    // Both agreements share one handler, which takes its heading from the path: /agreement-user
    // shows "agreement-user". The route pattern has no {id}, so the path is exactly one of these
    // two literals when the handler runs.
    for (const char* path : {"/agreement-privacy", "/agreement-user"}) {
        add(Host::Api, "GET", path, page, [](const HttpRequest& request, Exchange&) {
            return html(
                QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>Agreement</title>"
                               "%1</head><body><main><h1>%2</h1><p>The terms of the service.</p></main>"
                               "</body></html>")
                    .arg(QString::fromLatin1(kStyle), request.path.mid(1)));
        });
    }
    // Another site: it tries to sign in through the bridge as soon as it runs.
    add(Host::Report, "GET", "/testbed/foreign-page", page, [credential](const HttpRequest&, Exchange&) {
        // The script posts the member's real credential, so a sign-in that follows would show that
        // the app took the message from this page. It first tests that the handler exists, so in a
        // browser without the bridge the page does nothing.
        return html(
            QStringLiteral("<!doctype html><html><body><script>"
                           "var h = (window.webkit && window.webkit.messageHandlers) || {};"
                           "if (h.loginComplete) { h.loginComplete.postMessage({login_credential: %1}); }"
                           "</script></body></html>")
                .arg(json(credential)));
    });
}

}  // namespace testService
