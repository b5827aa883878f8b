/*
 * Runs two HTTPS servers on loopback, an API host and a report host, and answers the app from a
 * JSON world. start() loads the world, gets the certificate, builds the routes and then listens.
 * Each connection's bytes gather in a buffer until parseRequest() yields a request, which handle()
 * matches to a route, checks against that route's Expect and passes to the handler. An Exchange
 * collects the problems and the record of the request; a problem turns the reply into a 400.
 * Overrides can replace the result at the end, and each request is logged.
 */
#include "testbed/service/testService.h"

#include "testbed/service/contentPages.h"

#include <algorithm>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>

#include "services/crypto/stringCco.h"

#ifndef ZV_TEST_SERVICE_DIR
#error "ZV_TEST_SERVICE_DIR names this folder"
#endif

namespace testService {
namespace {

const char* hostName(Host host) {
    return host == Host::Api ? "api" : "report";
}

// The host is part of the key, so the same path can be overridden on one host and answer normally
// on the other: "api:/signin" and "report:/signin" are two entries.
QString overrideKey(Host host, const QString& path) {
    return QString::fromLatin1(hostName(host)) + ":" + path;
}

QByteArray jsonBytes(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The reply to an understood request: HTTP 200 with "ret" 0, unless the object brings its own
// "ret", which is kept.
Reply ok(QJsonObject object) {
    if (!object.contains("ret")) {
        object.insert("ret", 0);
    }
    return Reply{200, jsonBytes(object)};
}

// The HTTP status and the "ret" code are independent. A refusal at the level of the application
// uses status 200 with a negative ret, as the unknown game in mac_acct_detail does.
Reply failure(int status, int ret, const QString& msg) {
    return Reply{status, jsonBytes(QJsonObject{{"ret", ret}, {"msg", msg}})};
}

// A route path may hold "{id}" segments, which match decimal numbers.
bool pathMatches(const QString& pattern, const QString& path) {
    if (!pattern.contains(QLatin1String("{id}"))) {
        return pattern == path;
    }
    // Both texts start with a slash, so both lists start with an empty element. The sizes must be
    // equal, which means that "{id}" stands for exactly one segment.
    const QStringList want = pattern.split('/');
    const QStringList got = path.split('/');
    if (want.size() != got.size()) {
        return false;
    }
    for (qsizetype i = 0; i < want.size(); ++i) {
        if (want[i] == QLatin1String("{id}")) {
            bool ok = false;
            got[i].toLongLong(&ok);
            // toLongLong() accepts a leading sign, so "+5" and "-5" are turned away by hand. A
            // number too large for 64 bits already fails the conversion.
            if (!ok || got[i].startsWith('+') || got[i].startsWith('-')) {
                return false;
            }
        } else if (want[i] != got[i]) {
            return false;
        }
    }
    return true;
}

// Returns the first match, or an empty object when there is none, which callers test with
// isEmpty(). An entry without the key reads as 0, so a search for 0 would find it.
QJsonObject findById(const QJsonArray& list, const char* key, qint64 id) {
    for (const QJsonValue& value : list) {
        if (value.toObject().value(QLatin1String(key)).toInteger() == id) {
            return value.toObject();
        }
    }
    return {};
}

// For the log record. A repeated parameter keeps just its last value here; the record's rawQuery
// still shows the query as it was sent.
QJsonObject queryObject(const QUrlQuery& query) {
    QJsonObject out;
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        out.insert(key, value);
    }
    return out;
}

// Presence is enough: a key whose value is null or empty passes. Each missing key adds its own
// problem, so one reply names them all.
void requireKeys(const QJsonObject& body, const QStringList& keys, Exchange& exchange) {
    for (const QString& key : keys) {
        if (!body.contains(key)) {
            exchange.problem("body lacks \"" + key + "\"");
        }
    }
}

// The eight User-Agent fields: machine/macOS/system version/channel/Pondrake/
// app version/hardware id/localisation.
void checkUserAgent(const QByteArray& agent, const QJsonObject& world, Exchange& exchange) {
    const QList<QByteArray> fields = agent.split('/');
    // The checks below index up to field 6, so a wrong count has to end the function here. A slash
    // inside a field also changes the count. The messages count fields from 1, so index 1 is
    // reported as field 2.
    if (fields.size() != 8) {
        exchange.problem("User-Agent has " + QString::number(fields.size()) + " fields, not 8");
        return;
    }
    const QString version =
        world.value("appSettings").toObject().value("CFBundleShortVersionString").toString();
    if (fields[0].isEmpty()) {
        exchange.problem("User-Agent lacks the machine");
    }
    if (fields[1] != "macOS") {
        exchange.problem("User-Agent field 2 is not macOS");
    }
    if (fields[2].isEmpty()) {
        exchange.problem("User-Agent lacks the system version");
    }
    if (fields[4] != "Pondrake") {
        exchange.problem("User-Agent field 5 is not Pondrake");
    }
    if (QString::fromUtf8(fields[5]) != version) {
        exchange.problem("User-Agent app version is not " + version);
    }
    if (fields[6].isEmpty()) {
        exchange.problem("User-Agent lacks the hardware identifier");
    }
}
}  // namespace

Service::Service(QObject* parent) : QObject(parent) {}

// Stalled sockets are still open because their request was left unanswered. A QPointer is null
// once its socket has been deleted. Aborting can emit disconnected, whose handler uses m_buffers,
// so it is done here while the members still exist.
Service::~Service() {
    for (const QPointer<QSslSocket>& socket : m_stalled) {
        if (socket) {
            socket->abort();
        }
    }
}

QString Service::sourceDir() {
    return QStringLiteral(ZV_TEST_SERVICE_DIR);
}

// A failed encryption gives an empty string, which goes out in the reply as it is; no problem is
// recorded for it.
QString Service::encryptField(const QString& plain, const QString& key) {
    return StringCCO::AES128EncryptWithKey(plain, key).value_or(QString());
}

// Merges the generated nodes into m_world, so the handlers find them beside the world's own. It
// must run once for each loaded world, because a second run would append the nodes again. With no
// generated nodes it returns early and leaves zone rules as objects, and node_assign answers such
// a zone with "no nodes for this zone".
void Service::expandGeneratedNodes() {
    const QJsonObject spec = m_world.value("generatedNodes").toObject();
    m_generated = testService::generatedNodes(spec);
    if (m_generated.isEmpty()) {
        return;
    }
    QJsonArray nodes = m_world.value("nodes").toArray();
    for (const WorldNode& node : m_generated) {
        nodes.append(worldNodeJson(node));
    }
    // value() handed out a copy, so the longer array has to be put back.
    m_world.insert("nodes", nodes);
    // A zone listed as {"every": k, "from": f, "type": t} takes every k-th
    // generated node of that type from the f-th on.
    QJsonObject zoneNodes = m_world.value("zoneNodes").toObject();
    for (auto it = zoneNodes.begin(); it != zoneNodes.end(); ++it) {
        if (!it.value().isObject()) {
            continue;
        }
        const QJsonObject pick = it.value().toObject();
        // At least 1, since the value is a divisor below.
        const int every = std::max(1, pick.value("every").toInt(1));
        const int type = pick.value("type").toInt(1);
        QJsonArray ids;
        int seen = 0;
        for (const WorldNode& node : m_generated) {
            // "seen" counts the nodes of the wanted type, and the order of the tests matters: it
            // goes up only when the type fits, so seen - 1 is this node's position from 0.
            // Example: every 2, from 1, type 2, with followUpEvery 8 and firstId 5000. The
            // follow-up nodes are 5007, 5015, 5023 and 5031 at positions 0 to 3, and positions 1
            // and 3 are taken: 5015 and 5031.
            if (node.type == type && seen++ >= pick.value("from").toInt(0) &&
                (seen - 1 - pick.value("from").toInt(0)) % every == 0) {
                ids.append(node.id);
            }
        }
        // Replaces the rule by its list in place. No key is added or removed, so the iterator
        // stays valid.
        it.value() = ids;
    }
    m_world.insert("zoneNodes", zoneNodes);
}

QString Service::responseKey() const {
    return m_world.value("keys").toObject().value("responseKey").toString();
}

// Returns false with the reason in m_error at the first step that fails. A port of 0 lets the
// system choose a free one, and apiPort() and reportPort() give the real number afterwards. An
// empty worldFile means world.json in the source folder.
bool Service::start(const QString& certDir, const QString& worldFile, quint16 apiPort, quint16 reportPort) {
    m_certDir = certDir;
    const QString worldPath = worldFile.isEmpty() ? sourceDir() + "/world.json" : worldFile;
    QFile file(worldPath);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = "cannot read " + worldPath;
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) {
        m_error = worldPath + " is not a JSON object";
        return false;
    }
    m_world = doc.object();
    // Before listening, so that the first request already sees the full node list.
    expandGeneratedNodes();

    // Existing certificates are used again; the script runs just when server.pem is missing, with
    // the folder as its one argument.
    if (!QFileInfo::exists(certDir + "/server.pem")) {
        QProcess make;
        make.start(sourceDir() + "/makeTestCerts.sh", {certDir});
        // Blocks for up to 60 seconds. waitForFinished() also returns false when the script could
        // not be started, so the exit code is looked at only after a run that ended.
        if (!make.waitForFinished(60000) || make.exitCode() != 0) {
            m_error = "makeTestCerts.sh failed: " + QString::fromUtf8(make.readAllStandardError());
            return false;
        }
    }
    // fromPath() returns the certificates found in the file, and an empty list when it cannot be
    // read or holds none. The whole list is sent as the chain, so the server's own certificate has
    // to come first in the file.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certDir + "/server.pem");
    QFile keyFile(certDir + "/server.key");
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        m_error = "no server certificate in " + certDir;
        return false;
    }
    const QSslKey key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    m_ssl = QSslConfiguration::defaultConfiguration();
    m_ssl.setLocalCertificateChain(chain);
    m_ssl.setPrivateKey(key);
    m_ssl.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates
    // The table has to be filled before the servers listen. The ports are not known yet, so
    // handlers that need an address must ask apiBase() or reportBase() when they run, not now.
    buildRoutes();

    // Fills the given member with a listening server. The configuration is set before listen(), so
    // the first connection already has the certificate. QSslServer reports a pending connection
    // after the TLS handshake, so accept() gets sockets that are ready for data.
    auto listen = [this](std::unique_ptr<QSslServer>& server, Host host, quint16 port) {
        server = std::make_unique<QSslServer>();
        server->setSslConfiguration(m_ssl);
        connect(server.get(), &QTcpServer::pendingConnectionAvailable, this,
                [this, raw = server.get(), host] { accept(raw, host); });
        if (!server->listen(QHostAddress::LocalHost, port)) {
            m_error = "cannot listen: " + server->errorString();
            return false;
        }
        return true;
    };
    // The report server is tried only after the API server listens, so m_error holds the first
    // failure.
    return listen(m_api, Host::Api, apiPort) && listen(m_report, Host::Report, reportPort);
}

// 0 until start() has made the server, which also makes apiBase() end in ":0". Read the address
// after start() has succeeded.
quint16 Service::apiPort() const {
    return m_api ? m_api->serverPort() : 0;
}
quint16 Service::reportPort() const {
    return m_report ? m_report->serverPort() : 0;
}
QString Service::apiBase() const {
    return "https://127.0.0.1:" + QString::number(apiPort());
}
QString Service::reportBase() const {
    return "https://127.0.0.1:" + QString::number(reportPort());
}
QString Service::caFile() const {
    return m_certDir + "/ca.pem";
}

// Call it after start(): the addresses carry the ports in use, and the certificate folder and the
// response key are set there.
bool Service::writeAppSettings(const QString& path) const {
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue("kApiBaseAddress", apiBase());
    settings.setValue("kReportBaseAddress", reportBase());
    settings.setValue("kServiceTrustedCaFile", caFile());
    settings.setValue("kResponseKey", responseKey());
    settings.setValue("kContactPageAddress", apiBase() + "/contact?platform_id=MAC");
    settings.setValue("kWebPageHost", apiBase());
    // The world's own settings are written last, so one with the same name replaces a value set
    // above.
    const QJsonObject extra = m_world.value("appSettings").toObject();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        settings.setValue(it.key(), it.value().toVariant());
    }
    // QSettings may hold its writes back. sync() forces them out now, so that status() tells
    // whether the file was written.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// Prepares the file under a second name and moves it into place when it is complete and read-only,
// so a reader does not meet a half-written one at the final path.
bool Service::writeAppDefaults(const QString& path) const {
    const QString staging = path + QStringLiteral(".new");
    // A staging file left from an earlier run would be read by QSettings, and its old keys would
    // survive in the new file.
    QFile::remove(staging);
    if (!writeAppSettings(staging)) {
        return false;
    }
    QFile::setPermissions(staging, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // QFile::rename() refuses to replace an existing file, so the old one has to go first.
    QFile::remove(path);  // a read-only file is replaced, not rewritten
    return QFile::rename(staging, path);
}

// Adds to an existing file. If it cannot be opened the pointer is dropped, and log() then keeps
// records in memory and emits the signal without writing a file. Requests logged before this call
// are not written later.
void Service::setLogFile(const QString& path) {
    m_logFile = std::make_unique<QFile>(path);
    if (!m_logFile->open(QIODevice::WriteOnly | QIODevice::Append)) {
        m_logFile.reset();
    }
}

// Records in order of arrival, from both hosts, since just the path is compared; a record's "host"
// tells them apart.
QList<QJsonObject> Service::requestsTo(const QString& path) const {
    QList<QJsonObject> out;
    for (const QJsonObject& record : m_log) {
        if (record.value("path").toString() == path) {
            out.append(record);
        }
    }
    return out;
}

// Replaces an earlier override for the same host and path. The path is that of the request, not
// the route pattern, so for mac_acct_detail it must hold the actual game number instead of "{id}".
void Service::setOverride(Host host, const QString& path, const Override& override) {
    m_overrides.insert(overrideKey(host, path), override);
}

void Service::accept(QSslServer* server, Host host) {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server->nextPendingConnection());
        if (socket == nullptr) {
            continue;
        }
        // A pending socket belongs to its server. Taking it over ties its lifetime to this object
        // and to the disconnected handler below.
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this, socket, host] { readFrom(socket, host); });
        // The buffer goes with the connection, because the pointer is its key and could be used
        // again for a later socket. deleteLater() is needed since the socket is still emitting
        // this signal.
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        // Data may have arrived before readyRead was connected, and no further signal would come
        // for it, so it is read once by hand.
        readFrom(socket, host);
    }
}

// A request may arrive in pieces, and several may arrive together. The buffer keeps an incomplete
// one until the next call, and the loop serves the complete ones in order.
void Service::readFrom(QSslSocket* socket, Host host) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    while (true) {
        ParseResult parsed = parseRequest(buffer);
        if (parsed.status == ParseResult::NeedMore) {
            return;
        }
        if (parsed.status == ParseResult::Bad) {
            // An unreadable request is still logged, with an empty path and status 400, so that a
            // test can find it. The connection is closed because there is no telling where the
            // next request would begin.
            Exchange exchange;
            exchange.record = QJsonObject{{"host", hostName(host)}, {"path", ""}, {"status", 400}};
            exchange.problem("unreadable request: " + parsed.error);
            log(exchange);
            socket->write(
                writeResponse(400, "application/json", jsonBytes({{"ret", -400}, {"msg", parsed.error}})));
            socket->disconnectFromHost();
            buffer.clear();
            return;
        }
        // Taken off before handling, so the next pass starts at the request that follows.
        buffer.remove(0, parsed.consumed);
        handle(socket, host, parsed.request);
        // A Close override aborts the socket inside handle(), which can run the disconnected
        // handler and remove this buffer from m_buffers. The reference would then be dangling, so
        // the loop must end before it is used again.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
    }
}

// Adds to the problems without stopping at the first, so one reply can name several faults.
// Parameters listed in expect.query are required even when queryAny is set; that flag only permits
// others beside them.
void Service::checkCommon(const HttpRequest& request, const Expect& expect, Exchange& exchange) const {
    if (expect.userAgent) {
        checkUserAgent(request.header("user-agent"), m_world, exchange);
    }
    if (expect.clientLanguage && request.header("client-language").isEmpty()) {
        exchange.problem("no Client-Language");
    }
    const QList<QPair<QString, QString>> items = request.query.queryItems(QUrl::FullyDecoded);
    QStringList seen;
    for (const auto& [key, value] : items) {
        seen.append(key);
        if (!expect.query.contains(key)) {
            if (!expect.queryAny) {
                exchange.problem("unexpected query parameter " + key);
            }
            continue;
        }
        // The expected text has three forms: "?" takes any value, even an empty one; an empty text
        // takes any value that is not empty; anything else must be equal. For {"split_flow_flag",
        // "?"} the query "split_flow_flag=" passes, but leaving the parameter out is caught by the
        // loop below.
        const QString wanted = expect.query.value(key);
        if (wanted == QLatin1String("?")) {
            continue;
        }
        if (wanted.isEmpty() ? value.isEmpty() : value != wanted) {
            exchange.problem("query " + key + "=" + value +
                             (wanted.isEmpty() ? " is empty" : ", not " + wanted));
        }
    }
    for (auto it = expect.query.cbegin(); it != expect.query.cend(); ++it) {
        if (!seen.contains(it.key())) {
            exchange.problem("query lacks " + it.key());
        }
    }
}

// Checks the body and also stores it decoded in the record, under "json", "form" or "files".
// Handlers read it from there, so this has to run before them.
void Service::checkBody(const HttpRequest& request, const Expect& expect, Exchange& exchange) const {
    const QByteArray contentType = request.header("content-type").toLower();
    switch (expect.body) {
        case BodyKind::Any:
            exchange.record.insert("contentType", QString::fromUtf8(request.header("content-type")));
            exchange.record.insert("body", QString::fromUtf8(request.body));
            return;
        case BodyKind::None:
            if (!request.body.isEmpty()) {
                exchange.problem("unexpected body");
            }
            return;
        case BodyKind::Json:
        case BodyKind::JsonArrayOrObject: {
            // A prefix test, so a charset after the type is accepted. A wrong type does not end
            // the check, and a body that is broken as well is reported too.
            if (!contentType.startsWith("application/json")) {
                exchange.problem("Content-Type is not application/json");
            }
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
            if (error.error != QJsonParseError::NoError) {
                exchange.problem("body is not JSON");
            } else if (doc.isObject()) {
                exchange.record.insert("json", doc.object());
            } else if (expect.body == BodyKind::JsonArrayOrObject && doc.isArray()) {
                exchange.record.insert("json", doc.array());
            } else {
                exchange.problem("JSON body is not an object");
            }
            return;
        }
        case BodyKind::Multipart: {
            // Takes the header as it was sent, not the lower-case copy, because a multipart
            // boundary is case sensitive.
            const std::optional<QList<FormPart>> parts =
                parseMultipart(request.header("content-type"), request.body);
            if (!parts) {
                exchange.problem("body is not multipart/form-data");
                return;
            }
            QJsonObject form;
            QJsonArray files;
            for (const FormPart& part : *parts) {
                // A part with a file name counts as a file and is kept in order, even if names
                // repeat. Other parts become form fields, where the last of the same name wins.
                if (part.fileName) {
                    files.append(QJsonObject{{"field", part.name},
                                             {"fileName", *part.fileName},
                                             {"contentType", QString::fromUtf8(part.contentType)},
                                             {"content", QString::fromUtf8(part.body)}});
                } else {
                    form.insert(part.name, QString::fromUtf8(part.body));
                }
            }
            exchange.record.insert("form", form);
            exchange.record.insert("files", files);
            return;
        }
    }
}

// Call it once for each request, after "status" has been set, because the record is copied into
// m_log, the file and the signal as it stands.
void Service::log(Exchange& exchange) {
    QJsonArray problems;
    for (const QString& problem : exchange.problems) {
        problems.append(problem);
    }
    exchange.record.insert("problems", problems);
    m_log.append(exchange.record);
    if (m_logFile) {
        m_logFile->write(QJsonDocument(exchange.record).toJson(QJsonDocument::Compact) + "\n");
        // Flushed after each line so that another process can follow the file while the service
        // runs.
        m_logFile->flush();
    }
    emit requestLogged(exchange.record);
}

// Takes one request through its steps: record, route, checks, sign-in, handler, override, log,
// reply. The handler runs only when the checks and the sign-in test have passed, but an override
// applies in each case, even to a path without a route.
void Service::handle(QSslSocket* socket, Host host, const HttpRequest& request) {
    Exchange exchange;
    QJsonObject headers;
    for (const QByteArray name : {"user-agent", "client-language", "login-credential", "content-type"}) {
        if (request.headers.contains(name)) {
            headers.insert(QString::fromLatin1(name), QString::fromUtf8(request.header(name)));
        }
    }
    exchange.record = QJsonObject{{"host", hostName(host)},
                                  {"method", QString::fromLatin1(request.method)},
                                  {"path", request.path},
                                  {"query", queryObject(request.query)},
                                  {"rawQuery", QString::fromUtf8(request.rawQuery)},
                                  {"headers", headers},
                                  {"time", QDateTime::currentMSecsSinceEpoch()}};
    const Route* route = nullptr;
    bool pathKnown = false;
    // The search goes on after a match with the wrong method, since a path may be listed once per
    // method, as /testbed/echo is. The first full match wins. pathKnown separates 405 from 404.
    for (const Route& candidate : m_routes) {
        if (candidate.host == host && pathMatches(candidate.path, request.path)) {
            pathKnown = true;
            if (candidate.method == request.method) {
                route = &candidate;
                break;
            }
        }
    }
    Reply reply;
    if (route == nullptr) {
        exchange.problem(pathKnown ? "method " + QString::fromLatin1(request.method) + " not allowed here"
                                   : "no such route");
        reply = failure(pathKnown ? 405 : 404, -404, "no such route");
    } else {
        checkCommon(request, route->expect, exchange);
        checkBody(request, route->expect, exchange);
        const QString credential = QString::fromUtf8(request.header("login-credential"));
        const QString memberCredential =
            m_world.value("member").toObject().value("login_credential").toString();
        // Malformed requests come first: one that has a problem and also lacks the credential gets
        // 400, not 401.
        if (!exchange.problems.isEmpty()) {
            reply = failure(400, -400, exchange.problems.join("; "));
        } else if (route->expect.member && credential != memberCredential) {
            reply = failure(401, -401, "not signed in");
        } else {
            reply = route->handler(request, exchange);
            // Handlers may add problems as well, and then their reply is dropped. That is why a
            // handler can record a problem and still return ok().
            if (!exchange.problems.isEmpty()) {
                reply = failure(400, -400, exchange.problems.join("; "));
            }
        }
    }
    HeaderList extraHeaders;
    const QString key = overrideKey(host, request.path);
    if (m_overrides.contains(key)) {
        Override& forced = m_overrides[key];
        // The copy is needed because remove() below ends the life of "forced". With uses 2, the
        // first request leaves 1 and the second removes the entry; with uses 0 the override stays
        // in force.
        const Override use = forced;
        if (forced.uses > 0 && --forced.uses == 0) {
            m_overrides.remove(key);
        }
        // Indexed by the override's kind, so the order must match the enum.
        static const char* const kKindNames[] = {"respond",     "stall",  "close",
                                                 "stallInBody", "stream", "closeInBody"};
        exchange.record.insert("override", kKindNames[use.kind]);
        // The head announces the full size, but only half of the body follows: of 101 bytes, 50
        // are sent. The client is left waiting for the rest, or sees the connection close too
        // early.
        if (use.kind == Override::StallInBody || use.kind == Override::CloseInBody) {
            exchange.record.insert("status", use.reply.status);
            log(exchange);
            // Later data on this socket must not be read, or another reply would land in the
            // middle of the unfinished body.
            disconnect(socket, &QSslSocket::readyRead, this, nullptr);
            socket->write(writeResponseHead(use.reply.status, use.reply.contentType, use.reply.body.size(),
                                            use.headers) +
                          use.reply.body.left(use.reply.body.size() / 2));
            if (use.kind == Override::StallInBody) {
                m_stalled.append(socket);
            } else {
                socket->disconnectFromHost();  // after what was written has gone out
            }
            return;
        }
        if (use.kind == Override::Stream) {
            exchange.record.insert("status", 200);
            log(exchange);
            // From here stream() owns the rest of the exchange and ends it after this function has
            // returned.
            stream(socket, use.streamBytes, use.streamUnsized);
            return;
        }
        if (use.kind == Override::Stall) {
            // Status 0 in the log means that no reply was sent. The socket is kept in m_stalled,
            // so the destructor can abort it if the client is still waiting.
            exchange.record.insert("status", 0);
            log(exchange);
            m_stalled.append(socket);
            disconnect(socket, &QSslSocket::readyRead, this, nullptr);
            return;
        }
        if (use.kind == Override::Close) {
            exchange.record.insert("status", 0);
            log(exchange);
            socket->abort();
            return;
        }
        // A plain override replaces the reply whole, its delay included, even when the request was
        // refused above. The problems stay in the log.
        reply = use.reply;
        extraHeaders = use.headers;
    }
    exchange.record.insert("status", reply.status);
    // Logged before the delay, so a test can see that the request has arrived while its reply is
    // still held back.
    log(exchange);
    if (reply.delayMs > 0) {
        // The client may leave during the delay, and the socket is then deleted; the QPointer
        // tells the timer so. With "this" as context the timer's call is dropped if the service is
        // destroyed first.
        QTimer::singleShot(reply.delayMs, this, [socket = QPointer<QSslSocket>(socket), reply, extraHeaders] {
            if (socket) {
                socket->write(writeResponse(reply.status, reply.contentType, reply.body, extraHeaders));
            }
        });
        return;
    }
    socket->write(writeResponse(reply.status, reply.contentType, reply.body, extraHeaders));
}

// Sends one valid JSON object of the wanted size without holding it in memory. The fixed ends take
// 16 and 2 bytes, so 1000 bytes need 982 of padding, and anything below 18 still gives 18.
void Service::stream(QSslSocket* socket, qint64 bytes, bool unsized) {
    const QByteArray head = "{\"ret\":0,\"pad\":\"";
    const QByteArray tail = "\"}";
    const qint64 padding = std::max<qint64>(0, bytes - head.size() - tail.size());
    socket->write(
        writeResponseHead(200, "application/json", unsized ? -1 : head.size() + padding + tail.size()) +
        head);
    disconnect(socket, &QSslSocket::readyRead, this, nullptr);
    // What is left of the padding; the tail goes out after it.
    auto left = std::make_shared<qint64>(padding);
    auto finish = [socket, tail, unsized] {
        socket->write(tail);
        // Without an announced length the end of the connection marks the end of the body, so it
        // has to be closed here. With a length it stays open.
        if (unsized) {
            socket->disconnectFromHost();
        }
    };
    // The loop in "more" finishes when it uses up the last padding, which cannot happen if there
    // was none.
    if (padding == 0) {
        finish();
    }
    auto more = [socket, left, finish] {
        constexpr qint64 kChunk = 256 * 1024;
        static const QByteArray chunk(kChunk, 'x');
        // Stops filling once 1 MiB is queued, counting both plain and encrypted bytes, so a slow
        // client does not make the queue grow to the full size. The tail goes out once, when the
        // count reaches 0.
        while (*left > 0 && socket->encryptedBytesToWrite() + socket->bytesToWrite() < 4 * kChunk) {
            const qint64 n = std::min(*left, kChunk);
            socket->write(chunk.constData(), n);
            *left -= n;
            if (*left == 0) {
                finish();
            }
        }
    };
    // Each time bytes leave, the queue is filled up again. The socket is the context, so the
    // connection ends with it.
    connect(socket, &QSslSocket::encryptedBytesWritten, socket, more);
    // The first chunks are queued directly; the signal keeps it going from there.
    more();
}

// The routes were built around the old catalogue, and the zones taken from the world were set on
// it. Both have to be made again for the new one before the next request is handled.
void Service::setCatalogueSize(int games) {
    m_catalogue = std::make_unique<CatalogueWorld>(games);
    buildRoutes();
}

// May be called again, as setCatalogueSize() does, so it clears the table first. Values copied
// here, such as the member and the app version, stay fixed until the next build, while handlers
// that capture "this" read m_world at each request. Since the first match wins, a route added
// earlier hides a later one with the same host, path and method.
void Service::buildRoutes() {
    m_routes.clear();
    const QJsonObject member = m_world.value("member").toObject();
    const QString appVersion =
        m_world.value("appSettings").toObject().value("CFBundleShortVersionString").toString();
    const QString uid = member.value("uid").toString();

    auto add = [this](Host host, const char* method, const char* path, Expect expect,
                      std::function<Reply(const HttpRequest&, Exchange&)> handler) {
        m_routes.push_back(
            Route{host, method, QString::fromLatin1(path), std::move(expect), std::move(handler)});
    };

    addContentRoutes(m_routes);

    // The echo path: any method, any query and body, recorded as they came
    // (the client's own encoding and reply-mapping tests use it).
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        add(Host::Api, method, "/testbed/echo", Expect{BodyKind::Any, {}, true},
            [](const HttpRequest&, Exchange&) {
                return ok({{"echo", true}});
            });
    }

    // Client configuration: every value encrypted under md5(response key)[:16].
    add(Host::Api, "GET", "/api/common_bll/v1/client/config",
        Expect{BodyKind::None,
               {{"client_version", appVersion}, {"client_type", "mac"}, {"crypto_method", "AES-ECB"}}},
        [this](const HttpRequest&, Exchange&) {
            // The first 16 characters supply the 16 bytes of an AES-128 key. get_all_node and
            // get_shortest_path derive theirs in the same way.
            const QString key = StringCCO::md5(responseKey()).left(16);
            QJsonArray params;
            for (const QJsonValue& value : m_world.value("clientConfig").toArray()) {
                QJsonObject item = value.toObject();
                if (item.contains("params_value")) {
                    QString plain = item.value("params_value").toString();
                    // Adds as many NUL characters as the world asks for before encrypting, so the
                    // client meets values with trailing NULs: "abc" with nulPadding 2 is encrypted
                    // as five characters. The helper key is then removed so that it does not reach
                    // the client.
                    plain += QString(item.value("nulPadding").toInt(), QChar(u'\0'));
                    item.insert("params_value", encryptField(plain, key));
                }
                item.remove("nulPadding");
                params.append(item);
            }
            return ok({{"config_params", params}});
        });

    add(Host::Api, "GET", "/api/common_bll/v1/member/detail", Expect{BodyKind::None, {}, false, true},
        [this, member](const HttpRequest&, Exchange&) {
            QJsonObject reply;
            for (const char* key :
                 {"member_name", "uid", "email", "mobile", "acct_info", "login_credential"}) {
                // A field that the world's member lacks is left out of the reply, because
                // inserting an undefined value adds no key.
                reply.insert(key, member.value(key));
            }
            // Read at each request, so the flag can change between two calls without new routes.
            if (m_detailWithoutCredential) {
                reply.remove("login_credential");
            }
            return ok(reply);
        });

    add(Host::Api, "GET", "/api/common_bll/v1/members/expand", Expect{BodyKind::None, {}, false, true},
        [member](const HttpRequest&, Exchange&) {
            return ok({{"icon_url", member.value("icon_url")}, {"nickname", member.value("nickname")}});
        });

    // The member's password, encrypted under md5(uid)[:16].
    add(Host::Api, "POST", "/api/common_bll/v1/member/pwd", Expect{BodyKind::Json, {}, false, true},
        [member, uid](const HttpRequest& request, Exchange& exchange) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            // Compares the whole object, so an extra key is refused as well as a missing one. The
            // uid has to be a JSON string; the same digits sent as a number do not match.
            if (body != QJsonObject{{"method", "AES-ECB"}, {"uid", uid}}) {
                exchange.problem("member/pwd body is not {method: AES-ECB, uid: " + uid + "}");
            }
            const QString key = StringCCO::md5(uid).left(16);
            return ok({{"crypto_pwd", encryptField(member.value("password").toString(), key)}});
        });

    // Changes nothing on this side: the member's credential is accepted in later requests as
    // before.
    add(Host::Api, "POST", "/api/common_bll/v1/member/action/logout", Expect{BodyKind::None, {}, false, true},
        [](const HttpRequest&, Exchange&) { return ok({}); });

    // The log book upload: multipart with log_type and a text/plain file part.
    add(Host::Api, "POST", "/api/common_bll/v1/external/all_log/action/upload",
        Expect{BodyKind::Multipart, {}, false, false, false},
        [member](const HttpRequest& request, Exchange& exchange) {
            const QByteArray credential = request.header("login-credential");
            // This route does not require a sign-in, so the header may be absent. If it is sent,
            // it must be the member's.
            if (!credential.isEmpty() &&
                QString::fromUtf8(credential) != member.value("login_credential").toString()) {
                exchange.problem("Login-Credential is not the member's");
            }
            const QString type = exchange.record.value("form").toObject().value("log_type").toString();
            if (type != "basic" && type != "application") {
                exchange.problem("log_type is " + type);
            }
            const QJsonArray files = exchange.record.value("files").toArray();
            // The size is tested first, so files[0] is read only when there is exactly one file.
            if (files.size() != 1 || files[0].toObject().value("field").toString() != "file" ||
                files[0].toObject().value("contentType").toString() != "text/plain") {
                exchange.problem("no single text/plain part \"file\"");
            }
            return ok({});
        });

    // The service clock, ahead of ours by the world's clockOffsetSeconds.
    add(Host::Api, "GET", "/api/common_bll/v1/external/ntp_time", Expect{BodyKind::None, {}},
        [this](const HttpRequest&, Exchange&) {
            // Seconds with a fraction. An offset of 120 puts this clock two minutes ahead, a
            // negative one puts it behind, and a missing one leaves it level.
            const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
            return ok({{"timestamp", now + m_world.value("clockOffsetSeconds").toDouble()}});
        });

    // The version on offer and its appcast feed.
    const QString channel = m_world.value("appSettings").toObject().value("QWAppChannel").toString();
    add(Host::Api, "GET", "/api/common_bll/v2/client/client_version",
        Expect{BodyKind::None,
               {{"client_type", "MAC"},
                {"app_version", appVersion},
                {"build_version", "0"},
                {"channel_id", channel}}},
        [this](const HttpRequest&, Exchange&) {
            // The world's "latest" object is sent as it is, with "ret" 0 added by ok() if it has
            // none.
            return ok(m_world.value("versionFeed").toObject().value("latest").toObject());
        });
    // The feed is read by the update reader, not the API client: no app headers.
    add(Host::Api, "GET", "/api/common_bll/v1/mac_update/xml",
        Expect{BodyKind::None, {{"version_id", ""}}, false, false, false, false},
        [this](const HttpRequest& request, Exchange& exchange) {
            const QJsonObject feed = m_world.value("versionFeed").toObject();
            const QString id = request.query.queryItemValue("version_id");
            // The feed exists for the version on offer alone. Another id becomes a problem, and
            // handle() then sends a 400 in place of the XML below.
            if (id != QString::number(feed.value("latest").toObject().value("id").toInteger())) {
                exchange.problem("no version " + id);
            }
            return Reply{200, feed.value("feedXml").toString().toUtf8(), "application/xml"};
        });

    // Every relay node as a probe target, encrypted under md5(response key)[:16].
    add(Host::Api, "GET", "/api/common_bll/v1/get_all_node",
        Expect{BodyKind::None, {{"version", appVersion}, {"crypto_method", "AES-ECB"}}, false, true},
        [this](const HttpRequest&, Exchange&) {
            QJsonArray targets;
            for (const QJsonValue& value : m_world.value("nodes").toArray()) {
                const QJsonObject node = value.toObject();
                // Lists the world's own nodes and the generated ones alike, since
                // expandGeneratedNodes() has merged them. A node without a zone_type counts as
                // type 1.
                targets.append(
                    QJsonObject{{"type", node.value("zone_type").toInt(1)}, {"ip", node.value("publicip")}});
            }
            const QString key = StringCCO::md5(responseKey()).left(16);
            return ok({{"node_list",
                        encryptField(QString::fromUtf8(QJsonDocument(targets).toJson(QJsonDocument::Compact)),
                                     key)}});
        });

    // The nodes of a zone for the chooser; node_ip, when sent, names the node
    // the app has cached there.
    add(Host::Api, "GET", "/api/common_bll/v1/mac/node_assign",
        Expect{BodyKind::None, {{"game_id", ""}, {"zone_id", ""}, {"acct_mode", "zvproxy"}}, true, true},
        [this](const HttpRequest& request, Exchange& exchange) {
            // The route allows extra parameters because node_ip may be left out, and an Expect
            // entry would make it required. The handler therefore has to refuse other unknown
            // names itself.
            for (const auto& item : request.query.queryItems()) {
                if (!QStringList{"game_id", "zone_id", "acct_mode", "node_ip"}.contains(item.first)) {
                    exchange.problem("unexpected query parameter " + item.first);
                }
            }
            bool okId = false;
            const qint64 zone = request.query.queryItemValue("zone_id").toLongLong(&okId);
            if (!okId) {
                exchange.problem("zone_id is not a number");
            }
            // The number is turned back into text to serve as the key, so "007" looks up zone "7".
            const QJsonValue ids = m_world.value("zoneNodes").toObject().value(QString::number(zone));
            // An unknown zone is an answer, not a bad request: HTTP 200 and ret 0, with status -1
            // in the body.
            if (!ids.isArray()) {
                return ok({{"status", -1}, {"msg", "no nodes for this zone"}});
            }
            QJsonArray nodes;
            for (const QJsonValue& id : ids.toArray()) {
                const QJsonObject node = findById(m_world.value("nodes").toArray(), "id", id.toInteger());
                // An id that names no node is skipped; the rest keep the order of the zone's list.
                if (!node.isEmpty()) {
                    nodes.append(node);
                }
            }
            return ok({{"status", 0}, {"nodes", nodes}});
        });

    // A game's acceleration details for one of its zones.
    add(Host::Api, "GET", "/api/common_bll/v1/{id}/mac_acct_detail", Expect{BodyKind::None, {}, true, true},
        [this](const HttpRequest& request, Exchange& exchange) {
            // The path starts with a slash, so the pieces are "", "api", "common_bll", "v1" and
            // then the id at index 4. pathMatches() has already made sure that it is a number.
            const qint64 gameId = request.path.split('/').value(4).toLongLong();
            const QJsonObject game = findById(m_world.value("games").toArray(), "id", gameId);
            if (game.isEmpty()) {
                return failure(200, -2, "no such game");
            }
            QString flag;
            if (request.query.hasQueryItem("zone_id")) {
                bool okId = false;
                const qint64 zone = request.query.queryItemValue("zone_id").toLongLong(&okId);
                if (!okId) {
                    exchange.problem("zone_id is not a number");
                }
                // The flag stays empty when no zone is asked for or the game has no entry with
                // that acct_id. The client passes it on to mac_split_flow to fetch the rules.
                flag = findById(game.value("zone_extra_info").toArray(), "acct_id", zone)
                           .value("split_flow_flag")
                           .toString();
            }
            return ok({{"game_id", gameId},
                       {"split_flow_flag", flag},
                       {"custom_config", QJsonObject{{"zvproxy_game_config", game.value("gameConfig")}}}});
        });

    // A game's split-flow rules: AES-128-CBC without padding under the
    // split-flow key (also the vector), Base64.
    add(Host::Api, "GET", "/api/common_bll/v1/mac_split_flow",
        Expect{
            BodyKind::None, {{"client_type", "60"}, {"game_id", ""}, {"split_flow_flag", "?"}}, false, true},
        [this](const HttpRequest& request, Exchange&) {
            // The flag alone picks the rules; game_id must be sent but does not affect the choice.
            // An unknown or empty flag without rules gives status 1 and no split_flow field.
            const QJsonObject rules = m_world.value("splitFlow")
                                          .toObject()
                                          .value(request.query.queryItemValue("split_flow_flag"))
                                          .toObject();
            if (rules.isEmpty()) {
                return ok({{"status", 1}});
            }
            const QString key = m_world.value("keys").toObject().value("splitFlowKey").toString();
            const QString text = QString::fromUtf8(QJsonDocument(rules).toJson(QJsonDocument::Compact));
            return ok({{"status", 0},
                       {"split_flow", StringCCO::AES128EncryptNoPaddingkey(text, key).value_or(QString())}});
        });

    // The check of the chosen game, zone and node before a start: the
    // world's validateLastAcct maps a node address to a refusal code.
    add(Host::Api, "GET", "/api/common_bll/v1/validate_last_acct",
        Expect{BodyKind::None,
               {{"game_id", ""},
                {"zone_id", ""},
                {"last_acct_ip", "?"},
                {"support_protocol", "?"},
                {"node_source", "?"}},
               false,
               true},
        [this](const HttpRequest& request, Exchange&) {
            const QString ip = request.query.queryItemValue("last_acct_ip");
            // An address that the world does not list gets 0, so a node is refused only when the
            // world says so. A missing game or zone has already been caught by the route's query
            // check.
            return ok({{"status_code", m_world.value("validateLastAcct").toObject().value(ip).toInt(0)}});
        });

    // The paths of a multi-link zone: the measured delays come encrypted
    // under md5(response key)[:16], the paths go back the same way.
    add(Host::Api, "POST", "/api/common_bll/v1/get_shortest_path", Expect{BodyKind::Json, {}, false, true},
        [this](const HttpRequest& request, Exchange& exchange) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QString key = StringCCO::md5(responseKey()).left(16);
            // isDouble() is true for JSON numbers alone, so an id sent as text, "12" instead of
            // 12, is a problem.
            if (!body.value("game_id").isDouble() || !body.value("zone_id").isDouble()) {
                exchange.problem("game_id and zone_id must be numbers");
            }
            if (body.value("crypto_method").toString() != "AES-ECB") {
                exchange.problem("crypto_method is not AES-ECB");
            }
            const std::optional<QString> delays =
                StringCCO::AES128DecryptWithKey(body.value("crypto_delay_info").toString(), key);
            // If the decryption fails, the empty text does not parse, so a wrong key and a wrong
            // content end in the same problem. array() is then empty and the loop below does
            // nothing.
            const QJsonDocument measured = QJsonDocument::fromJson(delays.value_or(QString()).toUtf8());
            if (!measured.isArray()) {
                exchange.problem("crypto_delay_info is not an encrypted JSON array");
            }
            for (const QJsonValue& item : measured.array()) {
                if (!item.toObject().value("ip").isString() || !item.toObject().value("delay").isDouble()) {
                    exchange.problem("a measured target is not {ip: text, delay: number}");
                }
            }
            const QJsonObject multi = m_world.value("multiLink").toObject();
            QJsonArray paths;
            // Any other zone gets an encrypted empty array, not an error. The measured delays are
            // checked for form but do not affect which paths are returned.
            if (body.value("zone_id").toInteger() == multi.value("zone").toInteger()) {
                for (const QJsonValue& value : multi.value("paths").toArray()) {
                    QJsonArray nodes;
                    for (const QJsonValue& n : value.toObject().value("nodes").toArray()) {
                        QJsonObject node = findById(m_world.value("nodes").toArray(), "id",
                                                    n.toObject().value("id").toInteger());
                        // The node is a copy, so the path's own delay is added without changing
                        // the world.
                        node.insert("delay", n.toObject().value("delay"));
                        nodes.append(node);
                    }
                    paths.append(QJsonObject{{"area", value.toObject().value("area")}, {"nodes", nodes}});
                }
            }
            return ok({{"area_nodes",
                        encryptField(QString::fromUtf8(QJsonDocument(paths).toJson(QJsonDocument::Compact)),
                                     key)}});
        });

    // A world game marked "catalogue_zones" gives the store's game of its id
    // its zones (a multi-link zone, say).
    for (const QJsonValue& value : m_world.value("games").toArray()) {
        const QJsonObject game = value.toObject();
        if (game.value("catalogue_zones").toBool()) {
            m_catalogue->setZones(game.value("id").toInteger(), game.value("zone_info").toArray(),
                                  game.value("zone_extra_info").toArray());
        }
    }
    // The address is passed as a function because start() builds the routes before the port is
    // known.
    addCatalogueRoutes(m_routes, *m_catalogue, [this] { return apiBase(); });

    // Reports: JSON records; only their presence of keys is checked here.
    const QStringList tryKeys{
        "game",           "networking_way", "device_info", "error_detail",        "client_type",
        "client_version", "group_id",       "is_success",  "client_to_frontnode", "try_time"};
    add(Host::Report, "POST", "/api/data_report/client/submit_try_acct", Expect{BodyKind::Json, {}},
        [tryKeys](const HttpRequest&, Exchange& exchange) {
            // Reads the object that checkBody() stored. The key list is captured by copy, since
            // the handler outlives this function.
            requireKeys(exchange.record.value("json").toObject(), tryKeys, exchange);
            return ok({});
        });
    const QStringList qualityKeys{"game",        "networking_way", "close_way",          "error_detail",
                                  "device_info", "client_type",    "client_version",     "group_id",
                                  "speed_mode",  "acct_time",      "client_to_frontnode"};
    add(Host::Report, "POST", "/api/data_report/client/acct_quality", Expect{BodyKind::Json, {}},
        [qualityKeys](const HttpRequest&, Exchange& exchange) {
            requireKeys(exchange.record.value("json").toObject(), qualityKeys, exchange);
            return ok({});
        });
    const QStringList clickKeys{"click_time", "click_name", "device_info", "client_type", "client_version"};
    add(Host::Report, "POST", "/api/data_report/client/click_event",
        Expect{BodyKind::JsonArrayOrObject, {}, false, false, false},
        [clickKeys](const HttpRequest&, Exchange& exchange) {
            const QJsonValue json = exchange.record.value("json");
            if (json.isArray()) {
                // Events may come one at a time or as a batch, and each one in a batch is checked.
                // An entry that is not an object reads as an empty one and reports all five keys
                // as missing; an empty batch passes.
                for (const QJsonValue& item : json.toArray()) {
                    requireKeys(item.toObject(), clickKeys, exchange);
                }
            } else {
                requireKeys(json.toObject(), clickKeys, exchange);
            }
            return ok({});
        });
    addPageRoutes();
}

}  // namespace testService
