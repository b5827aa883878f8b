// The main of every app test: a QApplication on the offscreen platform (unless
// the caller chose another) with the app's look, so widgets, timers and the network stack all run
// on a real event loop.
#include <gtest/gtest.h>

#include <QApplication>

#include "Common/appStyle.h"
#include "services/appServices.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Every widget under test draws with the app's own palette and style sheet.
    trimbly::AppStyle::apply(app);
    // As the app's start links them; every service is still made on first use.
    linkServices();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
