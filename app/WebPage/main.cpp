// trimbly-webpage: shows one service page for the app. The app starts it with
// the name of a socket it listens on and speaks to it as JSON lines.
#include <QApplication>
#include <QCommandLineParser>
#include <QLocalSocket>
#include <QLoggingCategory>

#include "Common/appStyle.h"
#include "webPageWindow.h"

#include "engineSanitizerOptions.h"

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("trimbly-webpage"));
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("socket"), QStringLiteral("the app's socket"), QStringLiteral("name")});
    parser.process(app);
    const QString name = parser.value(QStringLiteral("socket"));
    if (name.isEmpty()) {
        qCritical("trimbly-webpage: no --socket given");
        return 2;
    }
    auto* socket = new QLocalSocket(&app);
    socket->connectToServer(name);
    if (!socket->waitForConnected(10000)) {
        qCritical("trimbly-webpage: cannot reach the app: %s", qPrintable(socket->errorString()));
        return 3;
    }
    trimbly::AppStyle::apply(app);
    WebPageWindow window(socket);
    QObject::connect(socket, &QLocalSocket::disconnected, &app, &QCoreApplication::quit);
    return app.exec();
}
