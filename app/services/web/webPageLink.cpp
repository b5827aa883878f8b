/*
 * Runs a separate page program and talks to it in newline-terminated JSON over a local socket. The
 * socket listens before the program is launched with its name; the first connection that proves to
 * come from that process is kept, and listening stops. Commands queue until then and are flushed
 * in order, while incoming bytes are buffered and split into messages. Every failure, hang-up or
 * exit leads to one closing routine, which marks the link ended and announces it once.
 */
#include "services/web/webPageLink.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

namespace {
Q_LOGGING_CATEGORY(lcPage, "trimbly.webpage")

// A line longer than this is not from our program: the link is dropped.
constexpr qsizetype kMaxLine = 4 * 1024 * 1024;

QString runtimeFolder() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return dir.isEmpty() ? QDir::tempPath() : dir;
}
}  // namespace

WebPageLink::WebPageLink(QObject* parent) : QObject(parent) {
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    connect(m_process, &QProcess::finished, this, [this] { end("the page program ended"); });
    // A program that fails to start never emits finished, so this case has to end the link itself.
    // A crash does emit finished and is handled above.
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            qCWarning(lcPage).noquote() << "cannot start" << programPath() << ":" << m_process->errorString();
            end("the page program did not start");
        }
    });
}

// Deleting a running QProcess would block until the program is gone. A live one is therefore
// handed to the application object, with deleteLater connected before the kill so that its exit
// frees it. Disconnecting first keeps the exit from calling into this destroyed link.
WebPageLink::~WebPageLink() {
    m_ended = true;
    m_process->disconnect(this);
    if (m_process->state() == QProcess::NotRunning || !QCoreApplication::instance()) {
        delete m_process;
        return;
    }
    m_process->setParent(QCoreApplication::instance());
    QObject::connect(m_process, &QProcess::finished, m_process, &QObject::deleteLater);
    m_process->kill();
}

QString WebPageLink::programPath() {
    const QString forced = qEnvironmentVariable("PONDRAKE_WEBPAGE_PROGRAM");
    return forced.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/trimbly-webpage")
                            : forced;
}

bool WebPageLink::running() const {
    return !m_ended && m_process->state() != QProcess::NotRunning;
}

bool WebPageLink::start() {
    m_server = std::make_unique<QLocalServer>();
    // Takes effect only when set before listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);  // 0600
    m_server->setMaxPendingConnections(1);
    const QString name = runtimeFolder() + QStringLiteral("/trimbly-page-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!m_server->listen(name)) {
        qCWarning(lcPage).noquote() << "cannot listen for the page program:" << m_server->errorString();
        // Deferred so that the caller has start()'s false result before finished is emitted.
        QTimer::singleShot(0, this, [this] { end("no socket for the page program"); });
        return false;
    }
    // Qt makes it owner-only (0700); read and write are all a socket needs.
    ::chmod(QFile::encodeName(m_server->fullServerName()).constData(), 0600);
    connect(m_server.get(), &QLocalServer::newConnection, this, &WebPageLink::accept);
    // Launched last, so the socket already exists when the program looks for it. The true below
    // means only that the launch was requested; a launch failure arrives later through
    // errorOccurred.
    m_process->start(programPath(), {QStringLiteral("--socket"), m_server->fullServerName()});
    return true;
}

void WebPageLink::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Only the program we started may speak for the page.
        ucred peer{};
        socklen_t size = sizeof(peer);
        const bool known =
            getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
        // The kernel supplies these credentials, not the peer. Matching the pid as well as the
        // user refuses other programs of the same user, even a child of the page program. After a
        // refusal the server keeps listening.
        if (!known || peer.uid != getuid() || peer.pid != pid_t(m_process->processId()) || m_socket) {
            qCWarning(lcPage) << "refused a page connection from pid" << peer.pid << "uid" << peer.uid;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_socket = socket;
        // The socket starts as a child of the server; reparenting ties its life to this link
        // instead.
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, &WebPageLink::readLines);
        connect(socket, &QLocalSocket::disconnected, this, [this] { end("the page program hung up"); });
        // One page, one connection: nobody else may connect meanwhile.
        m_server->close();
        // m_socket is already set, so commands sent from now on are written directly and follow
        // the queued ones.
        for (const QByteArray& line : std::exchange(m_pending, {})) {
            socket->write(line);
        }
        // Bytes that arrived before readyRead was connected would otherwise wait for the next
        // signal.
        readLines();
    }
}

void WebPageLink::send(const QJsonObject& command) {
    if (m_ended) {
        return;
    }
    // Compact JSON escapes line feeds inside strings, so the only raw one is the terminator that
    // the reader splits on.
    QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
    if (m_socket) {
        m_socket->write(line);
    } else {
        m_pending.append(std::move(line));
    }
}

void WebPageLink::readLines() {
    if (!m_socket) {
        return;
    }
    // A read may stop mid-line: after {"a":1}, a line feed and {"b" the first object is emitted
    // and the last four bytes wait here for the rest.
    m_buffer += m_socket->readAll();
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0) {
            if (m_buffer.size() > kMaxLine) {
                // Needs this-> because the local end hides the method.
                this->end("an over-long line from the page program");
            }
            return;
        }
        const QByteArray line = m_buffer.left(end);
        // The line leaves the buffer before the signal goes out, so a receiver that re-enters this
        // method cannot see it twice.
        m_buffer.remove(0, end + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            qCWarning(lcPage) << "a line from the page program is not a JSON object; dropped";
            continue;
        }
        emit received(doc.object());
        // A receiver may have ended the link, and the remaining lines are then dropped. It must
        // not delete the link directly, since members are read after the signal.
        if (m_ended) {
            return;
        }
    }
}

void WebPageLink::stop() {
    if (m_ended) {
        return;
    }
    // The link stays open after this, so messages still arrive until the program exits or hangs
    // up. If it has not connected yet, the command waits in the queue. After 3 s a program still
    // running is killed.
    send({{"type", "close"}});
    QTimer::singleShot(3000, this, [this] {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
        }
    });
}

void WebPageLink::end(const char* why) {
    if (m_ended) {
        return;
    }
    // Set before the abort and the kill, because both can lead back here through disconnected or
    // finished; the guard above then keeps the signal to a single emission.
    m_ended = true;
    qCInfo(lcPage) << why;
    if (m_socket) {
        m_socket->abort();
    }
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();  // a program that broke the link has nothing more to show
    }
    emit finished();
}
