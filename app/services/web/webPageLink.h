#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;

// The app's end of one page program (trimbly-webpage, the only program that
// links the browser engine): starts it with the name of a socket made for
// this page alone in the user's runtime folder (owner only), takes exactly
// one connection from exactly that process, and exchanges JSON lines with it.
// Commands sent before the program has connected wait for it.
class WebPageLink : public QObject {
    Q_OBJECT
  public:
    explicit WebPageLink(QObject* parent = nullptr);
    ~WebPageLink() override;

    // The program: PONDRAKE_WEBPAGE_PROGRAM, else trimbly-webpage beside the
    // app's own executable.
    static QString programPath();

    // Starts the program; false (and finished is emitted later) when it
    // cannot be started.
    bool start();
    bool running() const;
    qint64 processId() const { return m_process->processId(); }
    void send(const QJsonObject& command);
    // Ends the program (asks it to close, then kills it after a while).
    void stop();

  signals:
    void received(const QJsonObject& message);
    // The program ended or its link broke; nothing more comes.
    void finished();

  private:
    void accept();
    void readLines();
    void end(const char* why);

    std::unique_ptr<QLocalServer> m_server;
    QPointer<QLocalSocket> m_socket;
    // Ours until this link goes; a program still running then is killed and
    // its process object left to the application until the kill is reaped,
    // so that nothing waits for it.
    QProcess* m_process = new QProcess;
    QList<QByteArray> m_pending;
    QByteArray m_buffer;
    bool m_ended = false;
};
