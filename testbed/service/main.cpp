// zv-test-service: runs the test service on loopback until stopped.
//   zv-test-service --certs DIR [--world FILE] [--api-port N] [--report-port N]
//                   [--log FILE] [--app-settings FILE] [--app-defaults FILE]
// Prints "api <base address>" and "report <base address>" once listening.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <cstdio>

#include "testbed/service/testService.h"

int main(int argc, char** argv) {
    // The pictures and logos it serves are drawn with Qt's painter and fonts,
    // which need a GUI application; it never shows a window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions(
        {{"certs", "certificate folder (made when empty)", "dir"},
         {"world", "fixture world file", "file"},
         {"api-port", "API port", "port", "0"},
         {"report-port", "report port", "port", "0"},
         {"log", "append each request as a JSON line", "file"},
         {"app-settings", "write an app settings file pointing here", "file"},
         {"app-defaults", "write the app's deployment defaults (read-only) pointing here", "file"}});
    parser.process(app);
    if (!parser.isSet("certs")) {
        std::fprintf(stderr, "--certs is required\n");
        return 2;
    }
    testService::Service service;
    if (!service.start(parser.value("certs"), parser.value("world"),
                       static_cast<quint16>(parser.value("api-port").toUInt()),
                       static_cast<quint16>(parser.value("report-port").toUInt()))) {
        std::fprintf(stderr, "%s\n", qPrintable(service.errorText()));
        return 1;
    }
    if (parser.isSet("log")) {
        service.setLogFile(parser.value("log"));
    }
    if (parser.isSet("app-settings") && !service.writeAppSettings(parser.value("app-settings"))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value("app-settings")));
        return 1;
    }
    if (parser.isSet("app-defaults") && !service.writeAppDefaults(parser.value("app-defaults"))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value("app-defaults")));
        return 1;
    }
    std::printf("api %s\nreport %s\n", qPrintable(service.apiBase()), qPrintable(service.reportBase()));
    std::fflush(stdout);
    return app.exec();
}
