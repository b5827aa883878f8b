#include "services/net/networkManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/net/jsonMask.h"

namespace {
Q_LOGGING_CATEGORY(lcNet, "trimbly.net")

const QString kTrustedCaSetting = QStringLiteral("kServiceTrustedCaFile");

struct Hooks {
    std::function<void(const QString&)> exchangeLog;
    std::function<void(const QString&)> toast;
    RequestIdentity identity;
    std::function<void(const QString&)> logBook;
};

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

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
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("?/"));
}

QString scalarText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        case QJsonValue::Double: {
            const double number = value.toDouble();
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
        out.append(escapeComponent(key) + "=" + escapeComponent(scalarText(value)));
    }
}

QString parameterListing(const std::optional<QJsonObject>& parameters) {
    if (!parameters) {
        return QStringLiteral("nil");
    }
    return QString::fromUtf8(
        QJsonDocument(NetworkManager::maskSecrets(*parameters).toObject()).toJson(QJsonDocument::Compact));
}

// The session lives on the main thread; calls from other threads are posted there.
bool offMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() != app->thread();
}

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
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        return std::nullopt;
    }
    return doc.array().at(0);
}
}  // namespace

NetworkManager& NetworkManager::shared() {
    static NetworkManager* instance = new NetworkManager();  // lives until the app quits
    return *instance;
}

NetworkManager::NetworkManager() : m_session(new QNetworkAccessManager(this)) {
    if (QCoreApplication::instance() != nullptr) {
        moveToThread(QCoreApplication::instance()->thread());
    }
    m_session->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

QNetworkAccessManager& NetworkManager::session() {
    return *m_session;
}

void NetworkManager::setExchangeLogWriter(std::function<void(const QString&)> writer) {
    hooks().exchangeLog = std::move(writer);
}
void NetworkManager::setToastHandler(std::function<void(const QString&)> toast) {
    hooks().toast = std::move(toast);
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

QSslConfiguration NetworkManager::sslConfiguration() {
    const QString caFile = AppSettings::shared().string(kTrustedCaSetting);
    if (m_sslReady && caFile == m_caFile) {
        return m_ssl;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (extra.isEmpty()) {
            qCWarning(lcNet).noquote() << "the trusted CA file" << caFile << "holds no certificate";
        }
        QList<QSslCertificate> all = config.caCertificates();
        all.append(extra);
        config.setCaCertificates(all);
    }
    if (m_sslReady) {
        // Connections made under the old trust must not carry new requests.
        m_session->clearConnectionCache();
    }
    m_ssl = config;
    m_caFile = caFile;
    m_sslReady = true;
    return m_ssl;
}

QNetworkRequest NetworkManager::makeRequest(const QString& url, const HttpHeaders& headers) {
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(sslConfiguration());
    request.setTransferTimeout(m_timeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    return request;
}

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

QJsonValue NetworkManager::maskSecrets(const QJsonValue& value) {
    return maskedJsonKeys(value, {QStringLiteral("login_credential"), QStringLiteral("crypto_pwd"),
                                  QStringLiteral("password")});
}

bool NetworkManager::isJsonBody(const QByteArray& body) {
    return parseJsonBody(body).has_value();
}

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

void NetworkManager::apiRequest(HttpMethod method, const QString& url,
                                const std::optional<QJsonObject>& parameters, const HttpHeaders& headers,
                                ParameterEncoding encoding, ApiCompletion completion) {
    apiRequest(method, url, parameters, headers, encoding, Options{}, std::move(completion));
}

void NetworkManager::apiRequest(HttpMethod method, const QString& url,
                                const std::optional<QJsonObject>& parameters, const HttpHeaders& headers,
                                ParameterEncoding encoding, const Options& options,
                                ApiCompletion completion) {
    NetworkManager& self = shared();
    if (offMainThread()) {
        QMetaObject::invokeMethod(
            &self, [=] { apiRequest(method, url, parameters, headers, encoding, options, completion); },
            Qt::QueuedConnection);
        return;
    }
    if (encoding == ParameterEncoding::Default) {
        encoding = method == HttpMethod::Post ? ParameterEncoding::JsonBody : ParameterEncoding::UrlEncoded;
    }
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
                    const QByteArray existing = target.query(QUrl::FullyEncoded).toUtf8();
                    target.setQuery(existing.isEmpty() ? query : existing + "&" + query, QUrl::StrictMode);
                }
                break;
            }
            case ParameterEncoding::UrlEncoded:
                body = formUrlEncode(*parameters);
                contentType = QStringLiteral("application/x-www-form-urlencoded; charset=utf-8");
                break;
            case ParameterEncoding::Default:
                break;
        }
    }
    HttpHeaders all = commonHeaders(headers);
    if (!contentType.isEmpty()) {
        all.insert(QStringLiteral("Content-Type"), contentType);
    }
    QNetworkRequest request = self.makeRequest(target.toString(QUrl::FullyEncoded), all);
    QNetworkReply* reply = nullptr;
    const bool hasBody = !body.isEmpty() || encoding == ParameterEncoding::JsonBody;
    if (hasBody && method != HttpMethod::Get) {
        reply = self.m_session->sendCustomRequest(request, methodVerb(method), body);
    } else {
        reply = self.m_session->sendCustomRequest(request, methodVerb(method));
    }
    const QString parameterText = parameterListing(parameters);
    connect(reply, &QNetworkReply::finished, &self, [&self, reply, url, parameterText, options, completion] {
        self.finishApi(reply, url, parameterText, options, completion);
    });
}

void NetworkManager::finishApi(QNetworkReply* reply, const QString& url, const QString& parameterText,
                               const Options& options, const ApiCompletion& completion) {
    reply->deleteLater();
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool gotReply = statusAttr.isValid();
    const int status = statusAttr.toInt();
    const QByteArray body = reply->readAll();
    if (!gotReply) {
        qCInfo(lcNet).noquote() << "no reply from" << url << ":" << reply->errorString();
    }
    const ApiResponse response = mapReply(status, gotReply, body);
    if (gotReply && status == 401 && options.signOutOn401) {
        const QString text = response.error->msg;
        if (hooks().toast) {
            hooks().toast(text);
        }
        if (hooks().identity.signOut) {
            hooks().identity.signOut();
        }
    }
    QString entry = QStringLiteral("url: ") + url + QStringLiteral(",\n parameters: ") + parameterText;
    if (response.success) {
        const QJsonValue masked = maskSecrets(response.result);
        QString pretty;
        if (masked.isObject()) {
            pretty = QString::fromUtf8(QJsonDocument(masked.toObject()).toJson(QJsonDocument::Indented));
        } else if (masked.isArray()) {
            pretty = QString::fromUtf8(QJsonDocument(masked.toArray()).toJson(QJsonDocument::Indented));
        } else {
            pretty = QStringLiteral("unknown");
        }
        entry += QStringLiteral(",\n response: ") + pretty + QStringLiteral(",\n");
    } else {
        entry += QStringLiteral(",\n error: ") + response.error->msg + QStringLiteral(",\n");
    }
    writeExchange(entry);
    if (completion) {
        completion(response);
    }
}

void NetworkManager::postJsonDocument(const QString& url, const QByteArray& json, const HttpHeaders& headers,
                                      std::function<void(int status, const QByteArray& body)> completion) {
    if (offMainThread()) {
        QMetaObject::invokeMethod(
            this, [=, this] { postJsonDocument(url, json, headers, completion); }, Qt::QueuedConnection);
        return;
    }
    HttpHeaders all = headers;
    all.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    QNetworkReply* reply = m_session->post(makeRequest(url, all), json);
    connect(reply, &QNetworkReply::finished, this, [reply, completion] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QByteArray body = reply->readAll();
        if (completion) {
            completion(status.isValid() ? status.toInt() : 0, body);
        }
    });
}

void NetworkManager::uploadMultipart(
    const QString& url, const MultipartForm& form, const HttpHeaders& headers,
    std::function<void(bool ok, int status, const QByteArray& body)> completion,
    std::function<void(qint64 sent, qint64 total)> progress) {
    if (offMainThread()) {
        QMetaObject::invokeMethod(
            this, [=, this] { uploadMultipart(url, form, headers, completion, progress); },
            Qt::QueuedConnection);
        return;
    }
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : form.fields) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition", "form-data; name=\"" + escapeMultipartName(name) + "\"");
        part.setBody(value.toUtf8());
        multipart->append(part);
    }
    QHttpPart file;
    file.setRawHeader("Content-Disposition", "form-data; name=\"" + escapeMultipartName(form.fileField) +
                                                 "\"; filename=\"" + escapeMultipartName(form.fileName) +
                                                 "\"");
    file.setRawHeader("Content-Type", form.mimeType.toUtf8());
    file.setBody(form.fileData);
    multipart->append(file);
    QNetworkReply* reply = m_session->post(makeRequest(url, headers), multipart);
    multipart->setParent(reply);
    if (progress) {
        connect(reply, &QNetworkReply::uploadProgress, this, progress);
    }
    connect(reply, &QNetworkReply::finished, this, [reply, completion] {
        reply->deleteLater();
        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
        const QByteArray body = reply->readAll();
        const bool ok = status >= 200 && status <= 299 && parseJsonBody(body).has_value();
        if (completion) {
            completion(ok, status, body);
        }
    });
}
