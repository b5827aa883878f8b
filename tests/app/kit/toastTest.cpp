// The app's toast and the loading overlay.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTest>
#include <QThread>

#include <thread>

#include "Common/animationClock.h"
#include "Common/appStyle.h"
#include "Common/customLabel.h"
#include "Common/hexColor.h"
#include "Common/jxBallLoadingView.h"
#include "Common/kwToastView.h"
#include "Common/zvLoadingMsgView.h"
#include "services/localisation/dqBundle.h"
#include "tests/app/support/widgetPicture.h"

using trimbly::AnimationClock;
using trimbly::ManualAnimationClock;

namespace {

// The kit a test's widgets are handed: a clock that moves when told and the
// toasts on it.
struct InstalledClock {
    ManualAnimationClock clock{20.0};
    trimbly::Toasts toasts{clock};
    ~InstalledClock() {
        if (KWToastView* toast = toasts.existing()) {
            toast->dismiss();
        }
    }
};

// The page a toast goes over: the app's background, from its palette.
void darken(QWidget& page) {
    page.setAutoFillBackground(true);
}

}  // namespace

TEST(KWToastView, ShowsCentredAndRemovesItselfAfterItsTime) {
    InstalledClock installed;
    QWidget page;
    page.resize(480, 300);
    darken(page);
    installed.toasts.show("The logs were uploaded.", "icon_toast_success", Qt::white, &page, 2.0);
    KWToastView* toast = installed.toasts.existing();
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->parentWidget(), &page);
    EXPECT_TRUE(toast->isVisible() || !page.isVisible());
    EXPECT_EQ(toast->height(), 50);
    EXPECT_EQ(toast->geometry().center(), page.rect().center());
    EXPECT_EQ(toast->statusIcon()->size(), QSize(18, 18));
    EXPECT_FALSE(toast->statusIcon()->isHidden());
    // 26 points either side of the icon, the 6-point gap and the text.
    EXPECT_EQ(toast->width(), 26 + 18 + 6 + toast->contentLabel()->sizeHint().width() + 26);
    EXPECT_EQ(toast->contentLabel()->font().pixelSize(), 14);
    EXPECT_EQ(toast->contentLabel()->textColor(), QColor(Qt::white));
    trimblytest::writePicture(page, "kit-kwToastView-withIcon");

    // A second show 1 s later replaces text, icon and colour and restarts the time.
    installed.clock.advance(1000);
    const QColor failure = trimbly::appColor(trimbly::AppStyle::Role::danger);
    installed.toasts.show(DQBundle::text("trq_logUpload_log_uploadFail"), {}, failure, &page, 2.0);
    EXPECT_EQ(installed.toasts.existing(), toast);
    EXPECT_TRUE(toast->statusIcon()->isHidden());
    EXPECT_EQ(toast->contentLabel()->textColor(), failure);
    EXPECT_EQ(toast->width(), 26 + toast->contentLabel()->sizeHint().width() + 26);
    EXPECT_EQ(installed.clock.pendingCount(), 1);
    trimblytest::writePicture(page, "kit-kwToastView-textOnly");
    installed.clock.advance(1999);
    EXPECT_EQ(toast->parentWidget(), &page);
    installed.clock.advance(1);
    EXPECT_EQ(toast->parentWidget(), nullptr);
    EXPECT_FALSE(toast->hasTimer());

    // An icon name without an image keeps an empty place before the text.
    installed.toasts.show("Unknown icon", "no_such_image", Qt::white, &page, 2.0);
    EXPECT_FALSE(toast->statusIcon()->isHidden());
    EXPECT_EQ(toast->width(), 26 + 18 + 6 + toast->contentLabel()->sizeHint().width() + 26);

    // Never wider than the view it is in.
    QWidget narrow;
    narrow.resize(120, 80);
    installed.toasts.show("A message much longer than the narrow view it is shown in", {}, Qt::white, &narrow,
                          2.0);
    EXPECT_EQ(toast->parentWidget(), &narrow);
    EXPECT_LE(toast->width(), 120);
    toast->dismiss();
}

TEST(KWToastView, FindsItsViewAtEachShow) {
    InstalledClock installed;
    QWidget main;
    main.resize(400, 300);
    auto* given = new QWidget(&main);
    given->setGeometry(0, 0, 200, 150);
    installed.toasts.setDefaultParentView(&main);

    installed.toasts.show("in the default view");
    KWToastView* toast = installed.toasts.existing();
    EXPECT_EQ(toast->parentWidget(), &main);
    // A given view wins and takes the toast out of the main view.
    installed.toasts.show("in the given view", {}, Qt::white, given);
    EXPECT_EQ(toast->parentWidget(), given);
    EXPECT_EQ(main.findChildren<KWToastView*>(QString(), Qt::FindDirectChildrenOnly).size(), 0);

    // Without a parent or a default, it is shown again where it is.
    installed.toasts.setDefaultParentView(nullptr);
    installed.toasts.show("still here");
    EXPECT_EQ(toast->parentWidget(), given);
    toast->dismiss();

    // A default view that was destroyed is not used; the window active now is.
    {
        QWidget gone;
        installed.toasts.setDefaultParentView(&gone);
    }
    EXPECT_EQ(installed.toasts.defaultParentView(), nullptr);
    QMainWindow active;
    auto* content = new QWidget;
    active.setCentralWidget(content);
    active.resize(300, 200);
    active.show();
    active.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&active));
    installed.toasts.show("in the active window");
    EXPECT_EQ(toast->parentWidget(), content);
    toast->dismiss();
}

TEST(KWToastView, AToastWhoseViewWasDestroyedIsNotTouched) {
    InstalledClock installed;
    QPointer<KWToastView> first;
    {
        QWidget page;
        page.resize(300, 200);
        installed.toasts.show("going away", {}, Qt::white, &page, 2.0);
        first = installed.toasts.existing();
        ASSERT_TRUE(first);
    }
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(installed.toasts.existing(), nullptr);
    installed.clock.advance(3000);  // the old timer does not fire into a freed toast
    QWidget next;
    next.resize(300, 200);
    installed.toasts.show("a new toast", {}, Qt::white, &next, 2.0);
    ASSERT_NE(installed.toasts.existing(), nullptr);
    EXPECT_EQ(installed.toasts.existing()->parentWidget(), &next);
    installed.clock.advance(2000);
    EXPECT_EQ(installed.toasts.existing()->parentWidget(), nullptr);
}

TEST(ZVLoadingMsgView, CoversItsViewWithTheLoaderAndTheMessage) {
    InstalledClock installed;
    QWidget page;
    page.resize(480, 300);
    darken(page);
    ZVLoadingMsgView* overlay = ZVLoadingMsgView::show(installed.clock, "Uploading the logs…", &page);
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->parentWidget(), &page);
    EXPECT_EQ(overlay->geometry(), page.rect());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(overlay->topLoadingView()->size(), QSize(48, 24));
    EXPECT_TRUE(overlay->topLoadingView()->isAnimating());
    EXPECT_FALSE(overlay->contentLabel()->isHidden());
    EXPECT_EQ(overlay->contentLabel()->height(), 14);
    EXPECT_EQ(overlay->contentLabel()->font().pixelSize(), 12);
    EXPECT_EQ(overlay->contentLabel()->textColor(), QColor(0x83, 0x88, 0x91));
    EXPECT_EQ(overlay->contentView()->width(), 480);
    const QRect ball = overlay->topLoadingView()->geometry();
    const QRect label = overlay->contentLabel()->geometry();
    EXPECT_EQ(label.left() - (ball.right() + 1), 32);
    EXPECT_NEAR((ball.left() + label.right() + 1) / 2.0, 240, 1);
    installed.clock.advance(500);
    trimblytest::writePicture(page, "kit-zvLoadingMsgView-withMessage");

    // Without a message only the loader shows, centred.
    ZVLoadingMsgView* bare = ZVLoadingMsgView::show(installed.clock, {}, &page);
    EXPECT_TRUE(bare->contentLabel()->isHidden());
    overlay->dismiss();
    QCoreApplication::processEvents();
    EXPECT_NEAR(bare->mapTo(&page, bare->topLoadingView()->geometry().center()).x(), 240, 1);
    installed.clock.advance(1000);
    trimblytest::writePicture(page, "kit-zvLoadingMsgView-loaderOnly");

    // Not resized with its view later.
    page.resize(600, 400);
    EXPECT_EQ(bare->size(), QSize(480, 300));
    bare->dismiss();
}

TEST(ZVLoadingMsgView, WithoutAViewCoversTheWindowActiveNow) {
    InstalledClock installed;
    QMainWindow first;
    first.setCentralWidget(new QWidget);
    first.resize(300, 200);
    first.show();
    first.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&first));
    ZVLoadingMsgView* one = ZVLoadingMsgView::show(installed.clock);
    EXPECT_EQ(one->parentWidget(), first.centralWidget());

    QWidget second;
    second.resize(320, 240);
    second.show();
    second.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&second));
    ZVLoadingMsgView* two = ZVLoadingMsgView::show(installed.clock);
    EXPECT_EQ(two->parentWidget(), &second);
    EXPECT_EQ(two->size(), QSize(320, 240));
    one->dismiss();
    two->dismiss();
    QCoreApplication::processEvents();
}

TEST(ZVLoadingMsgView, DismissFromAnotherThreadRemovesItOnTheMainThread) {
    InstalledClock installed;
    QWidget page;
    page.resize(200, 100);
    QPointer<ZVLoadingMsgView> overlay = ZVLoadingMsgView::show(installed.clock, "Loading", &page);
    QThread* removedOn = nullptr;
    QObject::connect(overlay, &QObject::destroyed, [&] { removedOn = QThread::currentThread(); });
    ZVLoadingMsgView* raw = overlay;
    std::thread worker([raw] { raw->dismiss(); });
    worker.join();
    EXPECT_FALSE(overlay.isNull());  // nothing happens until the main loop runs
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(overlay.isNull());
    EXPECT_EQ(removedOn, QCoreApplication::instance()->thread());
    EXPECT_TRUE(page.findChildren<ZVLoadingMsgView*>().isEmpty());
}
