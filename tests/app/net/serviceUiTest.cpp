// What the services show, through the real widgets (offscreen): a 401 from
// the service signs the member out and shows its text in the shared toast,
// in the main window, white and without icon, for 2 s.
#include <QWidget>

#include "Common/animationClock.h"
#include "Common/customLabel.h"
#include "Common/kwToastView.h"
#include "Common/serviceUi.h"
#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/localisation/dqBundle.h"
#include "services/net/networkManager.h"
#include "tests/app/net/netTestSupport.h"

using netTest::ServiceEnvironment;
using netTest::waitFor;
using testService::Host;
using testService::Override;

// Follows one 401 from the service through the network client and the user manager to a visible
// toast. It uses the shared managers, so it resets the settings first and clears the member at the
// end.
TEST(ServiceUi, A401ShowsItsTextInTheToastAndSignsOut) {
    ServiceEnvironment::get().resetSettings();
    testService::Service& service = ServiceEnvironment::get().service();
    QWidget window;
    window.resize(600, 400);
    window.show();
    trimbly::AnimationClock clock;
    trimbly::Toasts toasts(clock);
    toasts.setDefaultParentView(&window);
    AppServices services;
    services.network = &NetworkManager::shared();
    services.helper = &PrivilegedHelperManager::shared();
    // Links the services to the toasts, so it has to come before the 401 that is to be shown.
    ServiceUi::install(services, toasts);

    std::optional<bool> stored;
    ZVUserManager::shared().requestMemberDetail(QStringLiteral("cred-alice-7f3a9c"), {},
                                                [&](bool ok) { stored = ok; });
    ASSERT_TRUE(waitFor([&] { return stored.has_value(); }));
    ASSERT_TRUE(*stored);

    // One 401 for the request that refreshMemberDetail() sends next.
    service.setOverride(Host::Api, "/api/common_bll/v1/members/expand",
                        Override{Override::Respond, {401, "{}"}, 1});
    ZVUserManager::shared().refreshMemberDetail();
    // No toast exists until one is needed, hence the null check before asking whether it is
    // visible.
    ASSERT_TRUE(waitFor([&] { return toasts.existing() != nullptr && toasts.existing()->isVisible(); }));
    KWToastView* toast = toasts.existing();
    EXPECT_EQ(toast->parentWidget(), &window);
    EXPECT_EQ(toast->contentLabel()->text(), DQBundle::text("trq_commonNetWork_error_401"));
    EXPECT_EQ(toast->contentLabel()->textColor(), QColor(Qt::white));
    EXPECT_TRUE(toast->statusIcon()->isHidden());
    EXPECT_DOUBLE_EQ(toast->duration, 2.0);
    // Awaited, as the toast may appear before the sign-out is complete.
    EXPECT_TRUE(waitFor([] { return !ZVUserManager::shared().isSignedIn(); }));
    // The toast may be hidden or destroyed when its time is over; both count as gone.
    EXPECT_TRUE(waitFor([&] { return toasts.existing() == nullptr || !toasts.existing()->isVisible(); }))
        << "gone after its time";
    ZVUserManager::shared().clear();
}
