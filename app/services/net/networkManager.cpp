/*
 * Sends the app's HTTP requests on the main thread and hands each outcome to a callback. The
 * public calls make a handle, post the work to the main thread and return at once; the work builds
 * a request and passes it to transfer(). That method enforces the size cap and the redirect rules,
 * collects the body and reports one Transfer. API calls then go through finishApi(), which maps
 * the outcome to a result or an error, logs it with secrets masked and calls the completion.
 * Uploads, plain JSON posts and resource fetches skip that step and get the raw outcome.
 */
#include "services/net/networkManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <memory>

#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/net/jsonMask.h"

namespace {
Q_LOGGING_CATEGORY(lcNet, "trimbly.net")

const QString kTrustedCaSetting = QStringLiteral("kServiceTrustedCaFile");
const QString kMaxReplySetting = QStringLiteral("kMaxReplyBytes");
// 4 MiB, or 4194304 bytes, used when the setting gives no positive number.
constexpr qint64 kDefaultMaxReplyBytes = 4 * 1024 * 1024;
// How far the HTTP stack reads ahead of us; bounds the memory of a reply in flight.
constexpr qint64 kReadAhead = 256 * 1024;

// Callbacks the rest of the app installs. Each one may be empty, so it is tested before it is
// called. No lock guards them, so they belong to the thread that runs the requests.
struct Hooks {
    std::function<void(const QString&)> exchangeLog;
    RequestIdentity identity;
    std::function<void(const QString&)> logBook;
};

// Created on first use, so the setters work before the manager itself exists.
Hooks& hooks() {
    static Hooks instance;
    return instance;
}

// There is no default case, so a compiler that checks enum switches can point out a newly added
// method. The last return serves values outside the enum.
const char* methodVerb(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Delete:
            return "DELETE";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Patch:
            return "PATCH";
    }
    return "GET";
}

// Percent-escaping of the form-URL encoding: everything but the unreserved
// characters and "?" "/" is escaped.
QByteArray escapeComponent(const QString& text) {
    // The text is encoded as UTF-8 first. "a b&c" becomes "a%20b%26c": a space gives %20, not "+",
    // and a "&" or "=" inside a value cannot be taken for a separator.
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("?/"));
}

// The text of a single JSON value, for form pairs and for a reply's "msg". Booleans become 1 or 0;
// null, objects and arrays give empty text.
QString scalarText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        case QJsonValue::Double: {
            const double number = value.toDouble();
            // Whole numbers are printed as integers, because the general format would turn 1e17
            // into "1e+17". Fractions get 17 digits, enough to restore the same double, so 0.1
            // appears as 0.10000000000000001.
            if (number == static_cast<double>(static_cast<qint64>(number))) {
                return QString::number(static_cast<qint64>(number));
            }
            return QString::number(number, 'g', 17);
        }
        case QJsonValue::String:
            return value.toString();
        default:
            return {};
    }
}

// Flattens nested values into "key=value" pairs with bracketed keys. For the key "a",
// {"y":1,"x":[2,3]} gives a[x][]=2, a[x][]=3 and a[y]=1, with the brackets then escaped as %5B and
// %5D. Nulls, empty objects and empty arrays leave no pair, while empty text leaves "key=".
void appendPairs(const QString& key, const QJsonValue& value, QList<QByteArray>& out) {
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        std::sort(keys.begin(), keys.end());
        for (const QString& sub : keys) {
            appendPairs(key + "[" + sub + "]", object.value(sub), out);
        }
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            appendPairs(key + "[]", element, out);
        }
    } else if (!value.isNull() && !value.isUndefined()) {
        // The key is escaped only here, once its full bracketed form is built; escaping it at each
        // level would encode the percent signs again.
        out.append(escapeComponent(key) + "=" + escapeComponent(scalarText(value)));
    }
}

// The parameters as the log shows them, masked. "nil" means none were given, which stays distinct
// from an empty object's "{}".
QString parameterListing(const std::optional<QJsonObject>& parameters) {
    if (!parameters) {
        return QStringLiteral("nil");
    }
    return QString::fromUtf8(
        QJsonDocument(NetworkManager::maskSecrets(*parameters).toObject()).toJson(QJsonDocument::Compact));
}

// The session lives on the main thread; calls from other threads are posted there.
void onMainThread(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() != app->thread()) {
        // The shared manager is the receiver because its constructor moves it to the application's
        // thread, so the task runs in that thread's event loop. On the main thread, or without an
        // application, the task runs before this function returns.
        QMetaObject::invokeMethod(&NetworkManager::shared(), std::move(task), Qt::QueuedConnection);
        return;
    }
    task();
}

// The exchange log takes the place of the log book: an entry goes to one of them, never to both,
// and nowhere when neither is set.
void writeExchange(const QString& text) {
    if (hooks().exchangeLog) {
        hooks().exchangeLog(text);
        return;
    }
    if (hooks().logBook) {
        hooks().logBook(text);
    }
}

// Bodies may hold a bare JSON value at the top; QJsonDocument reads only
// objects and arrays, so the body is read as the one element of an array.
std::optional<QJsonValue> parseJsonBody(const QByteArray& body) {
    // The size test rejects what the added brackets would let through: an empty body becomes "[]"
    // with no element, and "1,2" becomes an array of two. A body of "null" does parse and gives a
    // JSON null, which is not the same as nullopt.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        return std::nullopt;
    }
    return doc.array().at(0);
}

// A request body that can be read once, given to every request, GET
// included (as "Content-Length: 0"). Qt's HTTP stack resends a request whose
// connection dropped before the reply (idempotent or not, up to three times)
// by rewinding its body; a body that cannot rewind turns that resend into an
// error, so the service sees each request once. The same holds for a 307 or
// 308 redirect of a request with a body: it fails rather than sends again.
class OneShotBody : public QIODevice {
  public:
    // Opens itself, so it can be handed to the session straight away.
    explicit OneShotBody(QByteArray data, QObject* parent) : QIODevice(parent), m_data(std::move(data)) {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    // The whole length, however much has been read, whereas bytesAvailable() shrinks with reading.
    qint64 size() const override { return m_data.size(); }
    // The base class's share is what QIODevice has already taken from readData() into its own
    // buffer but not yet handed out.
    qint64 bytesAvailable() const override { return m_data.size() - m_pos + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return m_pos >= m_data.size(); }
    // This refusal is what turns a resend into an error; returning true would claim that the body
    // can be read again.
    bool reset() override { return false; }

  protected:
    qint64 readData(char* out, qint64 max) override {
        const qint64 count = std::min<qint64>(max, m_data.size() - m_pos);
        if (count <= 0) {
            // For a sequential device -1 means that no more data will come, while 0 would mean
            // only that none is ready yet.
            return -1;
        }
        std::copy_n(m_data.constData() + m_pos, count, out);
        m_pos += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    QByteArray m_data;
    qint64 m_pos = 0;
};

// Scheme, host and port must all agree. A missing port counts as the scheme's usual one, so an
// https address without a port equals the same host with port 443, while http and https on one
// host differ.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

// A redirect of a resource may go to another host (a picture host's
// CDN) over http or https, but never from https down to plain http.
bool noLessSafe(const QUrl& from, const QUrl& to) {
    // Going from http to http or https passes, and so does https to https. Any other target
    // scheme, such as ftp, is refused.
    const QString scheme = to.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        return false;
    }
    return !(from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
             scheme == QLatin1String("http"));
}

// Errors after which no whole HTTP reply is in hand, whatever status the
// headers carried: the transport's (a drop, a time-out in the body, TLS),
// the proxy's, a refused resend and a reply Qt could not read.
bool transportFailure(QNetworkReply::NetworkError error) {
    // The range relies on the numeric order of Qt's error codes. It includes
    // OperationCanceledError, which abort() causes, but not errors that stand for an HTTP status
    // such as 404, because there a whole reply did arrive.
    return (error >= QNetworkReply::ConnectionRefusedError && error <= QNetworkReply::UnknownProxyError) ||
           error == QNetworkReply::ContentReSendError || error == QNetworkReply::ProtocolUnknownError ||
           error == QNetworkReply::ProtocolFailure;
}

// The reply as the log book keeps it: its head only, with the whole size.
QString loggedReply(const QString& text, qint64 bodyBytes) {
    if (text.size() <= NetworkManager::kLoggedReplyHead) {
        return text;
    }
    return text.left(NetworkManager::kLoggedReplyHead) +
           QStringLiteral("\n... (%1 bytes in all)").arg(bodyBytes);
}
}  // namespace

NetworkManager& NetworkManager::shared() {
    // A function's static is initialised once even when several threads call first, so all of them
    // get the same manager.
    static NetworkManager* instance = new NetworkManager();  // lives until the app quits
    return *instance;
}

NetworkManager::NetworkManager() : m_session(new QNetworkAccessManager(this)) {
    if (QCoreApplication::instance() != nullptr) {
        // The session was created as a child of this object, so it moves along. This matters when
        // the first call to shared() comes from a worker thread.
        moveToThread(QCoreApplication::instance()->thread());
    }
    // Each redirect is judged by transfer(): within the origin only.
    m_session->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

// Read anew for each API call, post or upload, so a changed setting applies to the next one. A
// missing, non-numeric, zero or negative setting gives the default.
qint64 NetworkManager::maxReplyBytes() {
    bool ok = false;
    const qint64 configured = AppSettings::shared().value(kMaxReplySetting).toLongLong(&ok);
    return ok && configured > 0 ? configured : kDefaultMaxReplyBytes;
}

QNetworkAccessManager& NetworkManager::session() {
    return *m_session;
}

// Setting a writer replaces the earlier one; an empty function removes it, and entries then go to
// the log book writer if there is one.
void NetworkManager::setExchangeLogWriter(std::function<void(const QString&)> writer) {
    hooks().exchangeLog = std::move(writer);
}
void NetworkManager::setLogBookWriter(std::function<void(const QString&)> writer) {
    hooks().logBook = std::move(writer);
}
void NetworkManager::setRequestIdentity(RequestIdentity identity) {
    hooks().identity = std::move(identity);
}

QString NetworkManager::localizedText(const QString& key) {
    return DQBundle::text(key);
}

// The configuration is cached under the path of the extra CA file and rebuilt when that path
// changes. New content under the same path is not noticed while the cached one is in use.
QSslConfiguration NetworkManager::sslConfiguration() {
    const QString caFile = AppSettings::shared().string(kTrustedCaSetting);
    if (m_sslReady && caFile == m_caFile) {
        return m_ssl;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!caFile.isEmpty()) {
        // A file without certificates only causes a warning; verification goes on with the default
        // authorities.
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (extra.isEmpty()) {
            qCWarning(lcNet).noquote() << "the trusted CA file" << caFile << "holds no certificate";
        }
        // The extra certificates join the default ones and do not replace them, so servers with
        // ordinary certificates are still accepted.
        QList<QSslCertificate> all = config.caCertificates();
        all.append(extra);
        config.setCaCertificates(all);
    }
    // The first build has no earlier connections to drop.
    if (m_sslReady) {
        // Connections made under the old trust must not carry new requests.
        m_session->clearConnectionCache();
    }
    m_ssl = config;
    m_caFile = caFile;
    m_sslReady = true;
    return m_ssl;
}

// Settings shared by all requests: no cache is read or written, HTTP/2 is off, and every redirect
// waits for the decision in transfer(). Only the given headers are set; commonHeaders() has to be
// applied beforehand where it is wanted.
QNetworkRequest NetworkManager::makeRequest(const QString& url, const HttpHeaders& headers) {
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(sslConfiguration());
    // Qt aborts the transfer when no bytes move for this long; it is not a limit on the total
    // time.
    request.setTransferTimeout(m_timeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    // The body goes out from our one-shot device, never from a copy Qt could rewind.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    return request;
}

// Adds the login, language and user agent to the caller's headers. The providers are asked on each
// call, so a new login takes effect with the next request; without a credential that header is not
// added.
HttpHeaders NetworkManager::commonHeaders(const HttpHeaders& headers) {
    HttpHeaders out = headers;
    const RequestIdentity& identity = hooks().identity;
    if (identity.loginCredential) {
        if (const std::optional<QString> credential = identity.loginCredential()) {
            out.insert(QStringLiteral("Login-Credential"), *credential);
        }
    }
    out.insert(QStringLiteral("Client-Language"), JXLocalizationManager::requestLanguage());
    if (identity.userAgent) {
        out.insert(QStringLiteral("User-Agent"), identity.userAgent());
    }
    return out;
}

// {"b":2,"a":"x y"} gives "a=x%20y&b=2". Sorting makes the text depend only on the content, and an
// object without usable values gives an empty text.
QByteArray NetworkManager::formUrlEncode(const QJsonObject& parameters) {
    QStringList keys = parameters.keys();
    std::sort(keys.begin(), keys.end());
    QList<QByteArray> pairs;
    for (const QString& key : keys) {
        appendPairs(key, parameters.value(key), pairs);
    }
    return pairs.join('&');
}

QByteArray NetworkManager::escapeMultipartName(const QString& name) {
    // As browsers write form-data names: quotes and line breaks percent-escaped,
    // so a name can neither end the quoted text nor start a new header.
    QByteArray out;
    // Works on the UTF-8 bytes. The bytes of a multi-byte character are all above the ASCII range,
    // so none is mistaken for one of the cases below.
    for (const char c : name.toUtf8()) {
        switch (c) {
            case '"':
                out += "%22";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            case '\\':
                out += "%5C";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Used for log text only; the request and the completion get the real values. A new secret field
// has to be added to this list, in its exact spelling, to stay out of the log.
QJsonValue NetworkManager::maskSecrets(const QJsonValue& value) {
    return maskedJsonKeys(value, {QStringLiteral("login_credential"), QStringLiteral("crypto_pwd"),
                                  QStringLiteral("password")});
}

bool NetworkManager::isJsonBody(const QByteArray& body) {
    return parseJsonBody(body).has_value();
}

// Turns a transfer into a result or an error, testing in order: no reply (code -1), status 401,
// another status outside 200 to 299 or a body that is not JSON (the status as code), then a
// negative "ret". So a 200 with an HTML page is an error with code 200. Every failing branch sets
// error, which finishApi() relies on.
ApiResponse NetworkManager::mapReply(int status, bool gotReply, const QByteArray& body) {
    ApiResponse response;
    if (!gotReply) {
        response.error = ApiError{-1, localizedText(QStringLiteral("trq_commonNetWork_error_netError"))};
        return response;
    }
    if (status == 401) {
        response.error = ApiError{401, localizedText(QStringLiteral("trq_commonNetWork_error_401"))};
        return response;
    }
    const std::optional<QJsonValue> json =
        (status >= 200 && status <= 299) ? parseJsonBody(body) : std::optional<QJsonValue>();
    if (!json) {
        response.error = ApiError{status, localizedText(QStringLiteral("trq_commonNetWork_error_netError"))};
        return response;
    }
    const QJsonValue ret = json->isObject() ? json->toObject().value(QStringLiteral("ret")) : QJsonValue();
    // Only a negative number counts as failure: {"ret":-3,"msg":"full"} gives error -3 with the
    // text "full". A missing "ret", a "ret" given as text, or a body that is an array counts as
    // success.
    if (ret.isDouble() && ret.toDouble() < 0) {
        const QJsonValue msg = json->toObject().value(QStringLiteral("msg"));
        response.error =
            ApiError{static_cast<int>(ret.toDouble()), msg.isString() ? msg.toString() : scalarText(msg)};
        return response;
    }
    response.success = true;
    response.result = *json;
    return response;
}

RequestHandle NetworkManager::apiRequest(HttpMethod method, const QString& url,
                                         const std::optional<QJsonObject>& parameters,
                                         const HttpHeaders& headers, ParameterEncoding encoding,
                                         ApiCompletion completion) {
    return apiRequest(nullptr, method, url, parameters, headers, encoding, std::move(completion));
}

RequestHandle NetworkManager::apiRequest(QObject* context, HttpMethod method, const QString& url,
                                         const std::optional<QJsonObject>& parameters,
                                         const HttpHeaders& headers, ParameterEncoding encoding,
                                         ApiCompletion completion) {
    // The handle is made before the work is posted, so the caller can cancel a request that has
    // not started yet.
    const RequestHandle handle = RequestHandle::make(context);
    // Everything is captured by value, because the caller's references may be gone when a posted
    // task runs.
    onMainThread([=] { shared().startApi(handle, method, url, parameters, headers, encoding, completion); });
    return handle;
}

// Settles the encoding, places the parameters in the query or the body, and starts the transfer.
// By default a POST sends JSON, GET and DELETE use the query, and PUT and PATCH send a form body.
void NetworkManager::startApi(const RequestHandle& handle, HttpMethod method, const QString& url,
                              const std::optional<QJsonObject>& parameters, const HttpHeaders& headers,
                              ParameterEncoding encoding, const ApiCompletion& completion) {
    NetworkManager& self = *this;
    if (encoding == ParameterEncoding::Default) {
        encoding = method == HttpMethod::Post ? ParameterEncoding::JsonBody : ParameterEncoding::UrlEncoded;
    }
    // Comes after the default is settled, so it catches both a defaulted and an explicitly
    // form-encoded GET or DELETE.
    if (encoding == ParameterEncoding::UrlEncoded &&
        (method == HttpMethod::Get || method == HttpMethod::Delete)) {
        encoding = ParameterEncoding::QueryString;
    }
    QUrl target(url);
    QByteArray body;
    QString contentType;
    if (parameters) {
        switch (encoding) {
            case ParameterEncoding::JsonBody:
                body = QJsonDocument(*parameters).toJson(QJsonDocument::Compact);
                contentType = QStringLiteral("application/json");
                break;
            case ParameterEncoding::QueryString: {
                const QByteArray query = formUrlEncode(*parameters);
                if (!query.isEmpty()) {
                    // Keeps a query the address already has: "v=1" and "a=2" become "v=1&a=2".
                    // Both halves are already encoded, which is why the text is set in strict
                    // mode.
                    const QByteArray existing = target.query(QUrl::FullyEncoded).toUtf8();
                    target.setQuery(existing.isEmpty() ? query : existing + "&" + query, QUrl::StrictMode);
                }
                break;
            }
            case ParameterEncoding::UrlEncoded:
                body = formUrlEncode(*parameters);
                contentType = QStringLiteral("application/x-www-form-urlencoded; charset=utf-8");
                break;
            // Cannot occur, since the default was replaced above; the case keeps the switch
            // complete.
            case ParameterEncoding::Default:
                break;
        }
    }
    HttpHeaders all = commonHeaders(headers);
    if (!contentType.isEmpty()) {
        all.insert(QStringLiteral("Content-Type"), contentType);
    }
    // A GET goes out without a body, even when a body encoding was asked for explicitly.
    if (method == HttpMethod::Get) {
        body.clear();
    }
    const QString parameterText = parameterListing(parameters);
    // The callback gets the caller's url rather than target, whose query may hold secrets in clear
    // text; the masked listing stands for those parameters in the log. Capturing self by reference
    // works because the shared manager is never deleted.
    self.transfer(handle, self.makeRequest(target.toString(QUrl::FullyEncoded), all), methodVerb(method),
                  body, [&self, url, parameterText, completion](const Transfer& outcome) {
                      self.finishApi(outcome, url, parameterText, completion);
                  });
}

// The variant for the app's own services: the cap comes from the settings, and redirects have to
// stay within the origin.
void NetworkManager::transfer(const RequestHandle& handle, QNetworkRequest request, const QByteArray& verb,
                              const QByteArray& body, std::function<void(const Transfer&)> done,
                              std::function<void(qint64, qint64)> progress) {
    transfer(handle, std::move(request), verb, body, TransferRules{maxReplyBytes(), true}, std::move(done),
             std::move(progress));
}

RequestHandle NetworkManager::fetchResource(QObject* context, const QUrl& url, qint64 maxBytes,
                                            std::function<void(const Transfer&)> completion) {
    const RequestHandle handle = RequestHandle::make(context);
    onMainThread([=, this] {
        // The header list is empty on purpose of the rule that commonHeaders() serves API calls
        // only: the login credential does not go to a resource's host or to hosts it redirects to.
        transfer(handle, makeRequest(url.toString(QUrl::FullyEncoded), {}), "GET", {},
                 TransferRules{maxBytes, false}, [completion](const Transfer& outcome) {
                     if (completion) {
                         completion(outcome);
                     }
                 });
    });
    return handle;
}

// Runs one request to its end. The handlers below share one state object, and each may end the
// request early by setting a flag and aborting; the finished handler then judges the outcome from
// those flags.
void NetworkManager::transfer(const RequestHandle& handle, QNetworkRequest request, const QByteArray& verb,
                              const QByteArray& body, const TransferRules& rules,
                              std::function<void(const Transfer&)> done,
                              std::function<void(qint64, qint64)> progress) {
    // Cancelled before it started: nothing is sent and done is not called.
    if (!handle.isActive()) {
        return;
    }
    const QUrl origin = request.url();
    // The body device is sequential and Qt is told not to buffer it, so Qt needs the length stated
    // here.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    auto* device = new OneShotBody(body, nullptr);
    QNetworkReply* reply = m_session->sendCustomRequest(request, verb, device);
    // Qt reads the body while the request runs, so the device has to live as long as the reply; as
    // its child it is deleted with it.
    device->setParent(reply);
    reply->setReadBufferSize(kReadAhead);

    // Held by a shared pointer because the handlers run after this method has returned.
    struct Progress {
        Transfer outcome;
        qint64 cap = 0;
        bool refusedRedirect = false;
    };
    auto state = std::make_shared<Progress>();
    state->cap = rules.cap;
    // The handle may outlive the reply. The guarded pointer turns null when the reply is deleted,
    // which makes a late cancel do nothing.
    const QPointer<QNetworkReply> guard(reply);
    handle.setCanceller([guard] {
        if (guard) {
            guard->abort();
        }
    });
    auto overCap = [state, reply](qint64 size) {
        if (size > state->cap && !state->outcome.tooLarge) {
            // The flag has to be set before abort(), which emits finished() at once, and that
            // handler reads it. A size equal to the cap still passes: with a cap of 100, 101 bytes
            // is the first size refused.
            state->outcome.tooLarge = true;
            qCWarning(lcNet).noquote() << "dropping the reply of" << reply->url().toString(QUrl::RemoveQuery)
                                       << "at" << size << "bytes: over the cap of" << state->cap;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, overCap] {
        // Once more now that the HTTP stack's own reply exists: the size set
        // before the request started does not reach it, and without a limit
        // it reads megabytes ahead of us.
        reply->setReadBufferSize(kReadAhead);
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A declared length lets an oversized reply be dropped before its body arrives. The count
        // in the next handler covers replies that declare none.
        if (length.isValid()) {
            overCap(length.toLongLong());
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, [state, reply, overCap] {
        if (state->outcome.tooLarge) {
            return;
        }
        state->outcome.body += reply->readAll();
        overCap(state->outcome.body.size());
    });
    const bool withinOrigin = rules.redirectsWithinOrigin;
    connect(reply, &QNetworkReply::redirected, this, [state, reply, origin, withinOrigin](const QUrl& next) {
        // Each hop is compared with the address first requested, not with the hop before it. Qt
        // holds the redirect until redirectAllowed() is emitted.
        if (sameOrigin(origin, next) || (!withinOrigin && noLessSafe(origin, next))) {
            emit reply->redirectAllowed();
            return;
        }
        qCWarning(lcNet).noquote() << "not following the redirect of" << origin.toString(QUrl::RemoveQuery)
                                   << (withinOrigin ? "to another origin," : "to a less safe address,")
                                   << next.toString(QUrl::RemoveQuery);
        // Set before abort() for the same reason as the size flag: the finished handler runs
        // inside that call.
        state->refusedRedirect = true;
        reply->abort();
    });
    if (progress) {
        connect(reply, &QNetworkReply::uploadProgress, this, progress);
    }
    connect(reply, &QNetworkReply::finished, this, [state, reply, handle, done = std::move(done)] {
        // The reply is still emitting its signal here, so it is deleted later, from the event
        // loop.
        reply->deleteLater();
        Transfer& outcome = state->outcome;
        if (!outcome.tooLarge) {
            // Fetches bytes that arrived after the last readyRead, then applies the cap once more
            // to the total.
            outcome.body += reply->readAll();
            outcome.tooLarge = outcome.body.size() > state->cap;
        }
        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        outcome.status = statusAttr.toInt();
        // The abort above left a cancel error, which would otherwise read as "no reply". With this
        // branch a refused 302 reaches the caller as status 302 with an empty body, and mapReply()
        // makes it error 302.
        if (state->refusedRedirect) {
            // The redirect itself is the reply: its status is the failure.
            outcome.gotReply = statusAttr.isValid();
            outcome.body.clear();
        } else {
            // A 404 counts as a reply although Qt reports an error for it, while a connection that
            // drops in the middle of a 200 body does not.
            outcome.gotReply = statusAttr.isValid() && !outcome.tooLarge && !transportFailure(reply->error());
        }
        if (!outcome.gotReply) {
            outcome.failure = outcome.tooLarge
                                  ? QStringLiteral("the reply is larger than %1 bytes").arg(state->cap)
                                  : reply->errorString();
            // A partial body is never handed on.
            outcome.body.clear();
        }
        // The handle decides whether the caller is still to be told, so clean-up above happens in
        // either case.
        if (handle.claimCompletion() && done) {
            done(outcome);
        }
    });
}

// Completes an API call in a fixed order: map the reply, announce a 401, write the log entry, then
// call the completion last.
void NetworkManager::finishApi(const Transfer& outcome, const QString& url, const QString& parameterText,
                               const ApiCompletion& completion) {
    if (!outcome.gotReply) {
        qCInfo(lcNet).noquote() << "no reply from" << url << ":" << outcome.failure;
    }
    ApiResponse response = mapReply(outcome.status, outcome.gotReply, outcome.body);
    if (outcome.tooLarge) {
        // mapReply() has already set an error here, because an oversized reply counts as no reply;
        // only its text is replaced by a more exact one.
        response.error->msg = localizedText(QStringLiteral("trq_commonNetWork_error_replyTooLarge"));
    }
    if (outcome.gotReply && outcome.status == 401) {
        // Emitted before the completion, so directly connected slots have run by the time the
        // caller sees the error.
        emit unauthorized(response.error->msg);
    }
    QString entry = QStringLiteral("url: ") + url + QStringLiteral(",\n parameters: ") + parameterText;
    if (response.success) {
        // Masking comes before the shortening in loggedReply(), since a cut text could no longer
        // be parsed to find its keys.
        const QJsonValue masked = maskSecrets(response.result);
        QString pretty;
        if (masked.isObject()) {
            pretty = QString::fromUtf8(QJsonDocument(masked.toObject()).toJson(QJsonDocument::Indented));
        } else if (masked.isArray()) {
            pretty = QString::fromUtf8(QJsonDocument(masked.toArray()).toJson(QJsonDocument::Indented));
        } else {
            // A bare value such as a number or a text is not written to the log; this word stands
            // in for it.
            pretty = QStringLiteral("unknown");
        }
        entry += QStringLiteral(",\n response: ") + loggedReply(pretty, outcome.body.size()) +
                 QStringLiteral(",\n");
    } else {
        entry += QStringLiteral(",\n error: ") + response.error->msg + QStringLiteral(",\n");
    }
    writeExchange(entry);
    if (completion) {
        completion(response);
    }
}

// Sends the given bytes unchanged as JSON. No common headers are added, nothing goes to the
// exchange log, and the reply is not interpreted.
RequestHandle NetworkManager::postJsonDocument(
    QObject* context, const QString& url, const QByteArray& json, const HttpHeaders& headers,
    std::function<void(int status, const QByteArray& body)> completion) {
    const RequestHandle handle = RequestHandle::make(context);
    onMainThread([=, this] {
        HttpHeaders all = headers;
        all.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        transfer(handle, makeRequest(url, all), "POST", json, [completion](const Transfer& outcome) {
            if (completion) {
                // Status 0 tells the caller that no usable reply came, which no real HTTP status
                // can be confused with.
                completion(outcome.gotReply ? outcome.status : 0, outcome.body);
            }
        });
    });
    return handle;
}

// Lays out the fields in their given order and the file last. With boundary B, a field a=1 becomes
// the line "--B", its Content-Disposition line, an empty line and "1"; after the last part "--B--"
// closes the form.
QByteArray NetworkManager::multipartBody(const MultipartForm& form, const QByteArray& boundary) {
    QByteArray out;
    auto part = [&](const QByteArray& disposition, const QByteArray& type, const QByteArray& data) {
        out += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
        if (!type.isEmpty()) {
            out += "Content-Type: " + type + "\r\n";
        }
        // The empty line ends the part's headers and is needed even when no Content-Type was
        // written. The final line break belongs to the next boundary, not to the data.
        out += "\r\n" + data + "\r\n";
    };
    for (const auto& [name, value] : form.fields) {
        part("form-data; name=\"" + escapeMultipartName(name) + "\"", {}, value.toUtf8());
    }
    part("form-data; name=\"" + escapeMultipartName(form.fileField) + "\"; filename=\"" +
             escapeMultipartName(form.fileName) + "\"",
         form.mimeType.toUtf8(), form.fileData);
    out += "--" + boundary + "--\r\n";
    return out;
}

RequestHandle NetworkManager::uploadMultipart(
    QObject* context, const QString& url, const MultipartForm& form, const HttpHeaders& headers,
    std::function<void(bool ok, int status, const QByteArray& body)> completion,
    std::function<void(qint64 sent, qint64 total)> progress) {
    const RequestHandle handle = RequestHandle::make(context);
    // The form is captured by value, file data included, so the caller may drop its copy as soon
    // as the handle is returned.
    onMainThread([=, this] { startUpload(handle, url, form, headers, completion, progress); });
    return handle;
}

void NetworkManager::startUpload(
    const RequestHandle& handle, const QString& url, const MultipartForm& form, const HttpHeaders& headers,
    const std::function<void(bool ok, int status, const QByteArray& body)>& completion,
    const std::function<void(qint64 sent, qint64 total)>& progress) {
    // A boundary that cannot occur in the parts: random, and checked.
    QByteArray boundary;
    QByteArray body;
    // A boundary found inside the file would end that part too early for the receiver, so both
    // boundary and body are made again. With 64 random bits a second round is very unlikely.
    do {
        boundary = "----trimbly" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        body = multipartBody(form, boundary);
    } while (form.fileData.contains(boundary));
    HttpHeaders all = headers;
    // Has to name the very boundary the body was built with, so it is set after the loop.
    all.insert(QStringLiteral("Content-Type"),
               QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary));
    transfer(
        handle, makeRequest(url, all), "POST", body,
        [completion](const Transfer& outcome) {
            const int status = outcome.gotReply ? outcome.status : 0;
            // Success needs a 2xx status and a JSON body, so a 204 with an empty body is not ok.
            // Unlike mapReply(), this does not look at "ret"; the completion gets the body to
            // judge that itself.
            const bool ok = status >= 200 && status <= 299 && parseJsonBody(outcome.body).has_value();
            if (completion) {
                completion(ok, status, outcome.body);
            }
        },
        progress);
}
