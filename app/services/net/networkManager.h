#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <functional>
#include <optional>

#include "services/net/requestHandle.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

// A failed request: the HTTP status, -1 when no reply came, or the reply's
// negative "ret"; with the service's "msg" or a localised network-error text.
struct ApiError {
    int code = -1;
    QString msg;
};

// What every request completion receives.
struct ApiResponse {
    bool success = false;
    QJsonValue result = QJsonObject();  // the whole reply on success, {} on failure
    std::optional<ApiError> error;      // present exactly when success is false
};

// The method index of apiRequest.
enum class HttpMethod : quint8 { Get = 0, Post = 1, Delete = 2, Put = 3, Patch = 4 };

// How parameters travel: Default is a JSON body for POST and the form-URL
// encoding for every other method (query string for GET and DELETE, form
// body for PUT and PATCH).
enum class ParameterEncoding { Default, JsonBody, UrlEncoded, QueryString };

using HttpHeaders = QMap<QString, QString>;
using ApiCompletion = std::function<void(const ApiResponse&)>;

// Who the requests speak for, installed by the app's start (and the tests'):
// the member's credential while one is signed in and the User-Agent text
// (the member and the identity sit above the client, which asks them). A
// missing piece is left out.
struct RequestIdentity {
    std::function<std::optional<QString>()> loginCredential;
    std::function<QString()> userAgent;
};

// A multipart form: text fields in order, then one file part.
struct MultipartForm {
    QList<QPair<QString, QString>> fields;
    QString fileField;
    QString fileName;
    QString mimeType;
    QByteArray fileData;
};

// The app's one HTTP client: one QNetworkAccessManager for every request,
// TLS always checked (a test CA is trusted only through the setting
// kServiceTrustedCaFile naming its PEM file), 20 s request time-out, no
// cache. Completions run on the main thread, tied to the caller's context
// object and abortable through the returned handle.
//
// Every request is sent once: a connection dropped before the reply is one
// failure (code -1), never a silent resend; a reply cut off or stalled in
// its body is -1 too; a redirect is followed only within the request's own
// origin, so the credential never reaches another host; a reply larger than
// the setting "kMaxReplyBytes" (4 MiB when unset) is dropped as it arrives.
class NetworkManager : public QObject {
    Q_OBJECT
  public:
    static NetworkManager& shared();

    // context: the completion is dropped (and the transfer cancelled) when
    // it dies; none ties the request to the client itself.
    static RequestHandle apiRequest(QObject* context, HttpMethod method, const QString& url,
                                    const std::optional<QJsonObject>& parameters, const HttpHeaders& headers,
                                    ParameterEncoding encoding, ApiCompletion completion);
    // The same, owned by the client: for services that live as long as the app.
    static RequestHandle apiRequest(HttpMethod method, const QString& url,
                                    const std::optional<QJsonObject>& parameters, const HttpHeaders& headers,
                                    ParameterEncoding encoding, ApiCompletion completion);

    // Login-Credential (while signed in; it replaces the caller's), Client-Language
    // and User-Agent over the given headers.
    static HttpHeaders commonHeaders(const HttpHeaders& headers = {});

    // A POST of a JSON document (object or array) with exactly these headers;
    // the completion gets the HTTP status (0 when no reply) and the reply body.
    // A reply over the size cap counts as no reply (status 0).
    RequestHandle postJsonDocument(QObject* context, const QString& url, const QByteArray& json,
                                   const HttpHeaders& headers,
                                   std::function<void(int status, const QByteArray& body)> completion);

    // A multipart form POST with exactly these headers (the log book upload).
    // The file name is escaped in the part header. Success: a 2xx with a
    // JSON reply.
    RequestHandle uploadMultipart(QObject* context, const QString& url, const MultipartForm& form,
                                  const HttpHeaders& headers,
                                  std::function<void(bool ok, int status, const QByteArray& body)> completion,
                                  std::function<void(qint64 sent, qint64 total)> progress = {});

    // The request time-out, 20 s; tests may shorten it.
    int requestTimeoutMs() const { return m_timeoutMs; }
    void setRequestTimeoutMs(int ms) { m_timeoutMs = ms; }

    // The TLS set-up every request uses: the system's CAs plus the file named
    // by kServiceTrustedCaFile, read again when that setting changes.
    QSslConfiguration sslConfiguration();

    QNetworkAccessManager& session();

    // The largest reply body taken: the setting "kMaxReplyBytes", else 4 MiB.
    static qint64 maxReplyBytes();
    // How much of a reply the exchange log keeps.
    static constexpr int kLoggedReplyHead = 4096;

    // The exchange log goes to the log book's normal lines (the writer the
    // app's start installs) unless a writer is set here (tests); it receives
    // one text per request.
    static void setExchangeLogWriter(std::function<void(const QString&)> writer);
    static void setLogBookWriter(std::function<void(const QString&)> writer);
    static void setRequestIdentity(RequestIdentity identity);

    static QString localizedText(const QString& key);

    // Text helpers, public for their tests.
    static QByteArray formUrlEncode(const QJsonObject& parameters);
    static QByteArray escapeMultipartName(const QString& name);
    static QJsonValue maskSecrets(const QJsonValue& value);
    // A body that reads as JSON (a bare value included).
    static bool isJsonBody(const QByteArray& body);
    static ApiResponse mapReply(int status, bool gotReply, const QByteArray& body);
    // The multipart/form-data body of form under boundary.
    static QByteArray multipartBody(const MultipartForm& form, const QByteArray& boundary);

    // How one exchange ended, before the API's rules are applied.
    struct Transfer {
        bool gotReply = false;  // a whole HTTP reply arrived
        int status = 0;         // its status (also of a refused redirect)
        QByteArray body;
        bool tooLarge = false;  // dropped at the size cap
        QString failure;        // why no reply came
    };

    // A GET of a resource that is no API call (pictures): sent once with none
    // of the API's headers (no credential goes to a picture host), the body
    // taken up to maxBytes (a larger one counts as no reply), redirects
    // followed to any host unless they go from https to plain http. The
    // completion gets how the transfer ended, on the main thread.
    RequestHandle fetchResource(QObject* context, const QUrl& url, qint64 maxBytes,
                                std::function<void(const Transfer&)> completion);

  signals:
    // A 401 reply (from the API or the report host): text is its localised
    // message for the member. Emitted on the main thread before the
    // request's completion runs: the app shows it in the toast and signs the
    // member out there, so a completion already finds the member gone.
    void unauthorized(const QString& text);

  private:
    NetworkManager();
    QNetworkRequest makeRequest(const QString& url, const HttpHeaders& headers);
    // What a transfer takes: the largest body, and whether redirects stay
    // within the request's origin (the API's) or may go to any host that
    // keeps https (a resource's).
    struct TransferRules {
        qint64 cap = 0;
        bool redirectsWithinOrigin = true;
    };
    // Sends one request exactly once and hands its outcome to done (on the
    // main thread, unless handle was aborted or its context died).
    void transfer(const RequestHandle& handle, QNetworkRequest request, const QByteArray& verb,
                  const QByteArray& body, std::function<void(const Transfer&)> done,
                  std::function<void(qint64, qint64)> progress = {});
    void transfer(const RequestHandle& handle, QNetworkRequest request, const QByteArray& verb,
                  const QByteArray& body, const TransferRules& rules,
                  std::function<void(const Transfer&)> done,
                  std::function<void(qint64, qint64)> progress = {});
    void startApi(const RequestHandle& handle, HttpMethod method, const QString& url,
                  const std::optional<QJsonObject>& parameters, const HttpHeaders& headers,
                  ParameterEncoding encoding, const ApiCompletion& completion);
    void startUpload(const RequestHandle& handle, const QString& url, const MultipartForm& form,
                     const HttpHeaders& headers,
                     const std::function<void(bool ok, int status, const QByteArray& body)>& completion,
                     const std::function<void(qint64 sent, qint64 total)>& progress);
    void finishApi(const Transfer& transfer, const QString& url, const QString& parameterText,
                   const ApiCompletion& completion);

    QNetworkAccessManager* m_session = nullptr;
    int m_timeoutMs = 20000;
    QString m_caFile;
    QSslConfiguration m_ssl;
    bool m_sslReady = false;
};
