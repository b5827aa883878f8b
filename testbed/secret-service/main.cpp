// zv-secret-service [--delay-ms N] [--locked]: the slow or locked keyring on
// the session bus (see README.md).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cstdio>

#include "testbed/secret-service/secretService.h"

// Exits with 1 if there is no session bus, an object cannot be registered or a bus name is taken.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({{"delay-ms", "hold every Secret Service answer this long", "ms", "0"},
                       {"locked", "start locked, with an unlock prompt that never completes"}});
    parser.process(app);

    // The types must be known to QtDBus before the first message carrying them is converted.
    testSecrets::registerTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "zv-secret-service: no session bus\n");
        return 1;
    }
    // Delay and lock are set before the bus names are requested, so the first client already meets
    // them. A delay that is not a number becomes 0, which means no delay.
    testSecrets::SecretService service(bus);
    service.setDelayMs(parser.value("delay-ms").toUInt());
    service.setLocked(parser.isSet("locked"));
    testSecrets::Control control(service);
    // SubPath sends calls for the whole tree below this path to the one service object, so items,
    // prompts and sessions need no registration of their own.
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), &service,
                                   QDBusConnection::SubPath) ||
        !bus.registerObject(QStringLiteral("/testbed"), &control, QDBusConnection::ExportAllSlots)) {
        std::fprintf(stderr, "zv-secret-service: cannot register the objects\n");
        return 1;
    }
    // The control object first, so that a test that sees the service name can use it.
    if (!bus.registerService(QStringLiteral("com.vorel.Pondrake.TestSecrets")) ||
        !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fprintf(stderr, "zv-secret-service: the bus names are taken\n");
        return 1;
    }
    return app.exec();
}
