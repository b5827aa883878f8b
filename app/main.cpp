#include <QApplication>
#include <QLabel>

#include "services/appSettings.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Trimbly");
    QApplication::setOrganizationName("Vorel");
    AppSettings::shared();
    QLabel window(QStringLiteral("Trimbly"));
    window.resize(400, 300);
    window.show();
    return app.exec();
}
