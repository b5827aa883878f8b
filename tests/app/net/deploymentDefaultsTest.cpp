// A fresh install: the user's settings file is empty and the deployment
// defaults (as the test service writes them, read-only) carry the service
// addresses, the trusted CA and the keys; the requests reach the service.
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "services/appServices.h"
#include "services/identity/commonTool.h"
#include "tests/app/net/netTestSupport.h"

using netTest::ServiceEnvironment;
using netTest::waitFor;

TEST(DeploymentDefaults, FreshInstallReachesTheServiceThroughTheDefaults) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString settings = home.filePath("Trimbly.ini");
    testService::Service& service = ServiceEnvironment::get().service();
    ASSERT_TRUE(service.writeAppDefaults(AppSettings::defaultsPathFor(settings)));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(AppSettings::defaultsPathFor(settings)).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    AppSettings::shared().reopen(settings);
    EXPECT_EQ(CommonTool::apiBaseAddress(), service.apiBase());
    service.clearLog();

    QSignalSpy changed(&CommonTool::shared(), &CommonTool::configChanged);
    fetchClientConfig(CommonTool::shared());
    ASSERT_TRUE(waitFor([&] { return changed.count() == 1; }));
    EXPECT_EQ(CommonTool::shared().globalConfig.value("customer_service_url"), "https://help.example.test");
    EXPECT_EQ(service.requestsTo("/api/common_bll/v1/client/config").size(), 1);

    // A key of the user's own file wins over the default.
    AppSettings::shared().setValue("kResponseKey", "UsersOwnKey");
    fetchClientConfig(CommonTool::shared());
    ASSERT_TRUE(waitFor([&] { return changed.count() == 2; }));
    EXPECT_EQ(CommonTool::shared().globalConfig.value("customer_service_url"), "");

    // Replaced whole by the next installation, never written by the app.
    ASSERT_TRUE(service.writeAppDefaults(AppSettings::defaultsPathFor(settings)));
}
