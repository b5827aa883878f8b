#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "testbed/service/catalogueWorld.h"
#include "testbed/service/httpWire.h"
#include "testbed/service/nodeWorld.h"

class QSslServer;
class QSslSocket;
class QFile;

// Our stand-in for the service's API and report hosts: HTTPS on loopback
// only, one consistent fixture world (world.json), a table of routes each
// stating the method, query, body encoding and headers it expects. Every
// request is logged (what came and what it broke) for the tests to read.
namespace testService {

enum class Host { Api, Report };
enum class BodyKind { None, Json, JsonArrayOrObject, Multipart, Any };

// What a route expects of a request beyond the common headers.
struct Expect {
    BodyKind body = BodyKind::None;
    // Query parameters that must be present (and no others); an empty value
    // accepts any non-empty value, "?" any value at all.
    QMap<QString, QString> query;
    bool queryAny = false;       // other query parameters allowed
    bool member = false;         // Login-Credential must be the member's (else 401)
    bool clientLanguage = true;  // Client-Language must be set
    bool userAgent = true;       // User-Agent must carry the app's eight fields
};

struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    int delayMs = 0;  // held back this long before it is written
};

// One logged request.
struct Exchange {
    QJsonObject record;  // host, method, path, query, headers, json, form, files, problems, status
    QStringList problems;
    void problem(const QString& text) { problems.append(text); }
};

// A reply the test forces on a path instead of the route's: reply as
// given (Respond); no answer at all (Stall); the connection dropped without
// an answer (Close); the head and the first half of reply's body, then
// silence (StallInBody) or the end of the connection (CloseInBody); a 200
// JSON reply of streamBytes bytes, written as the connection drains so the
// service never holds it whole (Stream).
struct Override {
    enum Kind { Respond, Stall, Close, StallInBody, Stream, CloseInBody } kind = Respond;
    Reply reply;
    int uses = -1;               // -1: until cleared
    HeaderList headers = {};     // of reply, besides Content-Type, Content-Length and Connection
    qint64 streamBytes = 0;      // Stream: the body's size
    bool streamUnsized = false;  // Stream: no Content-Length; the end of the connection ends the body

    // A redirect (302) to location.
    static Override redirect(const QString& location) {
        Override forced;
        forced.reply = Reply{302, {}, "text/plain"};
        forced.headers = {{"Location", location.toUtf8()}};
        return forced;
    }
};

struct Route {
    Host host;
    QByteArray method;
    QString path;
    Expect expect;
    std::function<Reply(const HttpRequest&, Exchange&)> handler;
};

class Service : public QObject {
    Q_OBJECT
  public:
    // worldFile empty: the world.json next to this source.
    explicit Service(QObject* parent = nullptr);
    ~Service() override;

    // Makes a test CA and server certificate in certDir (openssl) unless they
    // are there, loads the world and listens on 127.0.0.1 (port 0: any).
    bool start(const QString& certDir, const QString& worldFile = {}, quint16 apiPort = 0,
               quint16 reportPort = 0);
    QString errorText() const { return m_error; }

    quint16 apiPort() const;
    quint16 reportPort() const;
    QString apiBase() const;
    QString reportBase() const;
    QString caFile() const;
    const QJsonObject& world() const { return m_world; }
    QString responseKey() const;
    // The nodes made in code (world.json "generatedNodes"), also in world()["nodes"].
    const QList<WorldNode>& generatedNodes() const { return m_generated; }

    // Writes an app settings file that points the app at this service (base
    // addresses, the trusted CA, the keys and the world's app settings).
    bool writeAppSettings(const QString& path) const;
    // The same keys as the deployment defaults an installation writes beside
    // the user's settings: read-only (0444), replaced whole.
    bool writeAppDefaults(const QString& path) const;

    // Also append every logged request as one JSON line to this file.
    void setLogFile(const QString& path);
    const QList<QJsonObject>& requests() const { return m_log; }
    QList<QJsonObject> requestsTo(const QString& path) const;
    void clearLog() { m_log.clear(); }

    void setOverride(Host host, const QString& path, const Override& override);
    void clearOverrides() { m_overrides.clear(); }

    // The member reply leaves out login_credential while this is set.
    void setMemberDetailWithoutCredential(bool on) { m_detailWithoutCredential = on; }

    // The generated game catalogue (CatalogueWorld::kDefaultGames games);
    // a new size makes a new catalogue.
    CatalogueWorld& catalogue() { return *m_catalogue; }
    void setCatalogueSize(int games);

    // The encrypted text of a field, as the service makes it.
    static QString encryptField(const QString& plain, const QString& key);

    static QString sourceDir();

    // The service's web pages (servicePages.cpp): what the sign-in page's
    // script does once it has the app's answers: "login", "register" (goes
    // on to the register page), "foreignFrame" (a frame of the report host,
    // another origin, posts a sign-in), "navigateAway" (the top frame tries
    // the report host), "newWindow" (window.open of an https and an http
    // page), or nothing.
    void setPageAction(const QString& action) { m_pageAction = action; }
    QString pageAction() const { return m_pageAction; }

  signals:
    void requestLogged(const QJsonObject& record);

  private:
    void accept(QSslServer* server, Host host);
    void readFrom(QSslSocket* socket, Host host);
    void handle(QSslSocket* socket, Host host, const HttpRequest& request);
    void buildRoutes();
    void addPageRoutes();
    void expandGeneratedNodes();
    void checkCommon(const HttpRequest& request, const Expect& expect, Exchange& exchange) const;
    void checkBody(const HttpRequest& request, const Expect& expect, Exchange& exchange) const;
    void log(Exchange& exchange);
    void stream(QSslSocket* socket, qint64 bytes, bool unsized);

    std::unique_ptr<QSslServer> m_api;
    std::unique_ptr<QSslServer> m_report;
    QSslConfiguration m_ssl;
    QString m_certDir;
    QString m_error;
    QJsonObject m_world;
    QList<WorldNode> m_generated;
    std::vector<Route> m_routes;
    QHash<QString, Override> m_overrides;  // "api:/path" or "report:/path"
    QHash<QSslSocket*, QByteArray> m_buffers;
    QList<QPointer<QSslSocket>> m_stalled;
    QList<QJsonObject> m_log;
    std::unique_ptr<QFile> m_logFile;
    bool m_detailWithoutCredential = false;
    std::unique_ptr<CatalogueWorld> m_catalogue = std::make_unique<CatalogueWorld>();
    QString m_pageAction;
};

}  // namespace testService
