// The main of every app test: a QApplication on the offscreen platform (unless
// the caller chose another) with the app's look, so widgets, timers and the network stack all run
// on a real event loop.
#include <gtest/gtest.h>

#include <QApplication>

#include "Common/appStyle.h"
#include "services/appServices.h"
#include "services/nodes/jxMutiServerTunnelCheckManager.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Every widget under test draws with the app's own palette and style sheet.
    trimbly::AppStyle::apply(app);
    // As the app's start links them; every service is still made on first use.
    linkServices();
    // The test service's nodes live only inside the test networks: the shared
    // background probe stays quiet here (the probe's own tests build theirs).
    JXMutiServerTunnelCheckManager::setSharedSweepsAllowed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
