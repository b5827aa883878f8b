// The alert window, the network-error placeholder, the progress box and the
// two-ball loader.
#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

#include "Common/animationClock.h"
#include "Common/animationImageView.h"
#include "Common/appStyle.h"
#include "Common/commonNetErrorView.h"
#include "Common/customLabel.h"
#include "Common/customWindowAlert.h"
#include "Common/dqHoverButton.h"
#include "Common/hexColor.h"
#include "Common/jxBallLoadingView.h"
#include "Common/zvProgressHUD.h"
#include "services/localisation/dqBundle.h"
#include "tests/app/support/widgetPicture.h"

using trimbly::AnimationClock;
using trimbly::ManualAnimationClock;
using Style = CustomWindowAlert::ActionBtnStyle;
using Title = CustomWindowAlert::TitleStyle;
using trimbly::appColor;
using Role = trimbly::AppStyle::Role;

namespace {

// The clock a test's widgets are handed, which moves when told.
struct InstalledClock {
    ManualAnimationClock clock{10.0};
};

// Runs `step` from inside whatever event loop is running next.
void soon(std::function<void()> step) {
    QTimer::singleShot(0, std::move(step));
}

QColor danger(double alpha) {
    return appColor(Role::danger, alpha);
}

std::unique_ptr<CustomWindowAlert> cancelOkAlert(std::vector<int>* pressed) {
    auto alert = std::make_unique<CustomWindowAlert>();
    alert->title = Title::makeIconTitle("icon_commonAlert_tips", "Stop acceleration?");
    alert->subtitle = "The game will lose its accelerated line until you start again.";
    alert->showClose = true;
    alert->actionBtns = {Style::makeNormal("Cancel"), Style::makeConfirm("OK")};
    alert->btnAction = [pressed](int index) { pressed->push_back(index); };
    return alert;
}

}  // namespace

TEST(CustomWindowAlert, ButtonsCarryTheirStylesColours) {
    struct Case {
        Style style;
        QColor back, title, hoverBack, hoverTitle;
        std::optional<QColor> border, hoverBorder;
    };
    const QColor accent(52, 209, 120);
    const Case cases[] = {
        {Style::makeConfirm("OK"), CustomWindowAlert::accent(0.38), accent, CustomWindowAlert::accent(0.5),
         accent, std::nullopt, std::nullopt},
        {Style::makeNormal("Cancel"), hexColor("FFFFFF", 0.06), hexColor("FFFFFF", 0.8),
         hexColor("FFFFFF", 0.06), accent, hexColor("FFFFFF", 0.12), CustomWindowAlert::accent(0.3)},
        // The custom styles a screen would give: a red stop with a border and
        // a quiet one without.
        {Style::makeCustom("Stop", danger(0.16), danger(1), danger(0.5)), danger(0.16), danger(1),
         danger(0.16), danger(1), danger(0.5), danger(0.5)},
        {Style::makeCustom("Later", appColor(Role::control), appColor(Role::text)), appColor(Role::control),
         appColor(Role::text), appColor(Role::control), appColor(Role::text), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        std::unique_ptr<trimbly::DQHoverButton> button(CustomWindowAlert::makeActionButton(c.style, nullptr));
        const QString name = c.style.title;
        // The pictures show the same style in the window it lives in.
        CustomWindowAlert shown;
        shown.title = Title::makeText("Stop acceleration?");
        shown.subtitle = "The game will lose its accelerated line.";
        shown.actionBtns = {c.style};
        shown.windowDidLoad();
        ASSERT_EQ(shown.actionButtons().size(), 1u);
        trimbly::DQHoverButton& inAlert = *shown.actionButtons()[0];
        const auto picture = [&](const char* state) {
            trimblytest::writePicture(shown, "kit-alertButton-" + name.toLower() + "-" + state);
        };
        // No border is a clear one.
        const QColor border = c.border.value_or(QColor(Qt::transparent));
        const QColor hoverBorder = c.hoverBorder.value_or(QColor(Qt::transparent));
        EXPECT_EQ(button->size(), QSize(104, 32)) << name.toStdString();
        EXPECT_DOUBLE_EQ(button->cornerRadius(), 16);
        EXPECT_EQ(button->font().pixelSize(), 12);
        EXPECT_EQ(button->title(), name);
        EXPECT_EQ(button->layerBackgroundColor(), c.back) << name.toStdString();
        EXPECT_EQ(button->titleColor(), c.title) << name.toStdString();
        EXPECT_EQ(button->palette().color(QPalette::ButtonText), c.title);
        EXPECT_EQ(button->borderColor(), border) << name.toStdString();
        picture("normal");
        button->mouseEntered();
        EXPECT_EQ(button->layerBackgroundColor(), c.hoverBack) << name.toStdString();
        EXPECT_EQ(button->titleColor(), c.hoverTitle) << name.toStdString();
        EXPECT_EQ(button->borderColor(), hoverBorder) << name.toStdString();
        inAlert.mouseEntered();
        EXPECT_EQ(inAlert.layerBackgroundColor(), c.hoverBack) << name.toStdString();
        picture("hover");
        inAlert.mouseExited();
        button->mouseExited();
        EXPECT_EQ(button->layerBackgroundColor(), c.back) << name.toStdString();
        EXPECT_EQ(button->titleColor(), c.title) << name.toStdString();
        EXPECT_EQ(button->borderColor(), border) << name.toStdString();
        button->setEnabled(false);
        button->mouseEntered();
        EXPECT_EQ(button->layerBackgroundColor(), c.back);  // no hover look while disabled
        EXPECT_EQ(button->titleColor(), c.title);
        inAlert.setEnabled(false);
        picture("disabled");
    }
}

TEST(CustomWindowAlert, PressingAButtonReportsItsIndexAndEndsTheSession) {
    std::vector<int> pressed;
    auto alert = cancelOkAlert(&pressed);
    soon([&] {
        ASSERT_TRUE(alert->isRunningModal());
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
        const auto buttons = alert->actionButtons();
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0]->text(), "Cancel");
        EXPECT_EQ(buttons[1]->property("tag").toInt(), 1001);
        EXPECT_FALSE(alert->closeBtn()->isHidden());
        trimblytest::writePicture(*alert, "kit-customWindowAlert-iconTitleCancelOk");
        buttons[1]->click();
    });
    alert->runModal();
    EXPECT_EQ(pressed, std::vector<int>{1});
    EXPECT_FALSE(alert->isVisible());
    EXPECT_FALSE(alert->isRunningModal());

    // The close button ends the session without an action.
    pressed.clear();
    auto closing = cancelOkAlert(&pressed);
    soon([&] {
        // Its hover look fades it to half.
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(closing->closeBtn()->graphicsEffect());
        ASSERT_NE(fade, nullptr);
        EXPECT_DOUBLE_EQ(fade->opacity(), 1.0);
        closing->closeBtn()->mouseEntered();
        EXPECT_DOUBLE_EQ(fade->opacity(), 0.5);
        EXPECT_EQ(closing->closeBtn()->layerBackgroundColor().alpha(), 0);  // it only fades
        closing->closeBtn()->mouseExited();
        EXPECT_DOUBLE_EQ(fade->opacity(), 1.0);
        closing->closeBtn()->click();
    });
    closing->runModal();
    EXPECT_TRUE(pressed.empty());
    EXPECT_FALSE(closing->isVisible());
}

TEST(CustomWindowAlert, EachAlertEndsOnlyItsOwnSession) {
    QWidget host;  // stays open throughout
    host.resize(300, 200);
    host.show();
    QWidget other;
    other.resize(100, 100);
    other.show();
    std::vector<int> firstPressed;
    std::vector<int> secondPressed;
    auto first = cancelOkAlert(&firstPressed);
    auto second = cancelOkAlert(&secondPressed);
    second->title = Title::makeText("A second question");
    second->showClose = false;
    std::vector<std::string> events;
    bool secondRanAfterFirstClosed = false;

    soon([&] {
        // From inside the first alert's session, the second runs its own.
        soon([&] {
            // Closing an unrelated window ends neither session.
            other.close();
            soon([&] {
                EXPECT_TRUE(first->isRunningModal());
                EXPECT_TRUE(second->isRunningModal());
                // Closing the first alert ends its session only.
                first->closeBtnAction();
                soon([&] {
                    secondRanAfterFirstClosed = second->isRunningModal() && second->isVisible();
                    events.push_back("second still up");
                    second->actionButtons()[0]->click();
                });
            });
        });
        second->runModal();
        events.push_back("second returned");
    });
    first->runModal();
    events.push_back("first returned");

    EXPECT_TRUE(secondRanAfterFirstClosed);
    EXPECT_EQ(events, (std::vector<std::string>{"second still up", "second returned", "first returned"}));
    EXPECT_TRUE(firstPressed.empty());
    EXPECT_EQ(secondPressed, std::vector<int>{0});
    EXPECT_TRUE(host.isVisible());
}

TEST(CustomWindowAlert, EscapeEndsEvenAnAlertWithoutButtons) {
    std::vector<int> pressed;
    CustomWindowAlert alert;
    alert.subtitle = "Only a subtitle, no buttons.";
    alert.btnAction = [&](int index) { pressed.push_back(index); };
    soon([&] {
        ASSERT_TRUE(alert.isRunningModal());
        QTest::keyClick(&alert, Qt::Key_Escape);
    });
    alert.runModal();
    EXPECT_FALSE(alert.isRunningModal());
    EXPECT_FALSE(alert.isVisible());
    EXPECT_TRUE(pressed.empty());

    // From a focused action button the key reaches the alert as well.
    auto withButtons = cancelOkAlert(&pressed);
    soon([&] { QTest::keyClick(withButtons->actionButtons()[1], Qt::Key_Escape); });
    withButtons->runModal();
    EXPECT_FALSE(withButtons->isVisible());
    EXPECT_TRUE(pressed.empty());
}

TEST(CustomWindowAlert, HidesWhatItsFieldsLeaveOut) {
    CustomWindowAlert alert;
    alert.subtitle = "Only a subtitle, no buttons.";
    alert.windowDidLoad();
    EXPECT_TRUE(alert.closeBtn()->isHidden());
    EXPECT_TRUE(alert.titleIcon()->isHidden());
    EXPECT_TRUE(alert.titleLabel()->isHidden());
    EXPECT_TRUE(alert.actionButtons().empty());
    EXPECT_TRUE(alert.subTitleLabel()->wordWrap());
    trimblytest::writePicture(alert, "kit-customWindowAlert-subtitleOnly");

    CustomWindowAlert texted;
    texted.title = Title::makeText("Network changed");
    texted.subtitle = "Restart the acceleration to use the new network.";
    texted.actionBtns = {Style::makeCustom("Later", hexColor("#242731", 1), Qt::white)};
    texted.windowDidLoad();
    EXPECT_TRUE(texted.titleIcon()->isHidden());
    EXPECT_FALSE(texted.titleLabel()->isHidden());
    EXPECT_EQ(texted.titleLabel()->text(), "Network changed");
    ASSERT_EQ(texted.actionButtons().size(), 1u);
    EXPECT_EQ(texted.actionButtons()[0]->borderColor().alpha(), 0);
    trimblytest::writePicture(texted, "kit-customWindowAlert-textTitleCustom");
}

TEST(CommonNetErrorView, RefreshRunsTheBlockAndTakesTheViewAway) {
    QWidget page;
    page.resize(480, 300);
    auto view = std::make_unique<CommonNetErrorView>(&page);
    view->setGeometry(page.rect());
    view->messageLabel()->setText(DQBundle::text("trq_commonNetWork_error_netError"));
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    for (int i = 0; i < 5; ++i) {
        view->repaint();
    }
    EXPECT_EQ(view->layoutInstallCount(), 1);
    EXPECT_EQ(view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
    const QRect label = view->messageLabel()->geometry();
    const QRect button = view->refreshButton()->geometry();
    EXPECT_EQ(button.size(), QSize(88, 28));
    EXPECT_EQ(button.top(), label.bottom() + 1 + 14);
    EXPECT_NEAR(button.center().x(), label.center().x(), 1);
    EXPECT_NEAR(label.center().y(), 150, 1);
    EXPECT_EQ(view->refreshButton()->text(), DQBundle::text("trq_webView_netError_refresh"));
    EXPECT_EQ(view->refreshButton()->normalBackColor, QColor(0x46, 0x50, 0xF0));
    EXPECT_EQ(view->refreshButton()->layerBackgroundColor(), QColor(0x46, 0x50, 0xF0));
    EXPECT_EQ(view->refreshButton()->titleColor(), QColor(Qt::white));
    EXPECT_DOUBLE_EQ(view->refreshButton()->cornerRadius(), 6);
    EXPECT_EQ(view->grab().toImage().pixelColor(5, 5), QColor(20, 20, 20));
    trimblytest::writePicture(*view, "kit-commonNetErrorView-normal");

    int refreshed = 0;
    view->refreshBlock = [&] { ++refreshed; };
    view->refreshButton()->click();
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(view->parentWidget(), nullptr);

    // Without a block the button still takes the view away.
    CommonNetErrorView lone(&page);
    lone.refreshButton()->click();
    EXPECT_EQ(lone.parentWidget(), nullptr);
}

TEST(ZVProgressHUD, CoversItsViewAndDismissesOnTheNextTurnOfTheLoop) {
    InstalledClock installed;
    QPointer<ZVProgressHUD> hud = new ZVProgressHUD(installed.clock);
    {
        QWidget page;
        page.resize(480, 300);
        page.setAutoFillBackground(true);  // the app's background, where a HUD goes
        hud->show("Preparing the acceleration…", &page, {}, 3.0);
        EXPECT_EQ(hud->parentWidget(), &page);
        EXPECT_EQ(hud->geometry(), page.rect());
        EXPECT_EQ(hud->contentView()->width(), 242);
        EXPECT_EQ(hud->contentView()->geometry().center().x(), page.rect().center().x());
        EXPECT_EQ(hud->topIcon()->size(), QSize(24, 24));
        EXPECT_TRUE(hud->topIcon()->kw_isAnimating);
        EXPECT_TRUE(hud->contentIcon()->isHidden());
        EXPECT_EQ(hud->contentLabel()->font().pixelSize(), 14);
        EXPECT_EQ(hud->contentLabel()->textColor(), hexColor("#DFECFD", 0.6));
        EXPECT_TRUE(hud->contentLabel()->testAttribute(Qt::WA_TransparentForMouseEvents));
        installed.clock.advance(500);
        trimblytest::writePicture(page, "kit-zvProgressHUD-loading");

        // Clicks stop at the HUD.
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        EXPECT_EQ(page.childAt(10, 10), hud);

        hud->dismissView();
        EXPECT_EQ(hud->parentWidget(), &page);  // not yet: posted
        QCoreApplication::processEvents();
        EXPECT_EQ(hud->parentWidget(), nullptr);
        EXPECT_FALSE(hud->topIcon()->kw_isAnimating);
        EXPECT_FALSE(hud->topIcon()->hasRotation());
        EXPECT_FALSE(hud->hasDismissTimer());
        EXPECT_EQ(installed.clock.pendingCount(), 0);

        // Dismissing again, in no view and without a timer, changes nothing.
        hud->dismissView();
        QCoreApplication::processEvents();
        EXPECT_TRUE(hud) << "out of its view, still there";

        // Its own timer dismisses it.
        // An outcome replaces the work under way: the spinner stops and hides,
        // even when the HUD was still turning from a loading message.
        hud->show("Preparing the acceleration…", &page);
        ASSERT_TRUE(hud->topIcon()->hasRotation());
        hud->show("Done", &page, "icon_status_success", 1.5);
        EXPECT_FALSE(hud->contentIcon()->isHidden());
        EXPECT_TRUE(hud->topIcon()->isHidden());
        EXPECT_FALSE(hud->topIcon()->kw_isAnimating);
        EXPECT_FALSE(hud->topIcon()->hasRotation());
        trimblytest::writePicture(page, "kit-zvProgressHUD-withIcon");
        installed.clock.advance(1500);
        QCoreApplication::processEvents();
        EXPECT_EQ(hud->parentWidget(), nullptr);

        // Shown again in a page that is then destroyed, it goes with the page;
        // a new loading message turns the spinner again.
        hud->show("Going", &page);
        EXPECT_FALSE(hud->topIcon()->isHidden());
        EXPECT_TRUE(hud->topIcon()->kw_isAnimating);
        EXPECT_TRUE(hud->topIcon()->hasRotation());
    }
    EXPECT_TRUE(hud.isNull()) << "gone with its page";
    ZVProgressHUD fresh(installed.clock);
    EXPECT_EQ(fresh.parentWidget(), nullptr);
    fresh.dismissView();
    QCoreApplication::processEvents();
}

TEST(JXBallLoadingView, LaysTheBallsOutForItsSize) {
    InstalledClock installed;
    struct Case {
        QSize size;
        double minSize, padding, x1, x2, y;
    };
    for (const Case& c : {Case{{100, 20}, 20, 30, 30, 50, 0}, Case{{100, 80}, 50, 0, 0, 50, 15},
                          Case{{48, 24}, 24, 0, 0, 24, 0}}) {
        JXBallLoadingView view(installed.clock);
        view.resize(c.size);
        view.show();  // a hidden view is laid out when it is shown
        EXPECT_DOUBLE_EQ(view.minSize(), c.minSize);
        EXPECT_DOUBLE_EQ(view.padding(), c.padding);
        EXPECT_EQ(view.ball1Frame(), QRectF(c.x1, c.y, c.minSize, c.minSize));
        EXPECT_EQ(view.ball2Frame(), QRectF(c.x2, c.y, c.minSize, c.minSize));
    }
    JXBallLoadingView view(installed.clock);
    EXPECT_EQ(view.ball1Color, QColor(0x46, 0x50, 0xF0));
    EXPECT_EQ(view.ball2Color, QColor(0x24, 0x27, 0x31));
    EXPECT_DOUBLE_EQ(view.duration, 2.0);
    EXPECT_FALSE(view.isAnimating());  // not before its first layout
}

TEST(JXBallLoadingView, TheBallsSwapPlacesEveryTwoSeconds) {
    InstalledClock installed;
    QWidget stage;  // a piece of the app's background, as under a loading overlay
    stage.resize(120, 60);
    stage.setAutoFillBackground(true);
    JXBallLoadingView& view = *new JXBallLoadingView(installed.clock, &stage);
    view.setGeometry(36, 18, 48, 24);
    stage.show();
    ASSERT_TRUE(view.isAnimating());
    EXPECT_EQ(installed.clock.frameSubscribers(), 1);
    const double c1 = 12;
    const double c2 = 36;
    struct Step {
        int ms;
        double x1, x2;
        bool ball1InFront;
        const char* picture;
    };
    const Step steps[] = {
        {0, c1, c2, true, "start"},      {500, 24, 24, true, "crossingRight"},
        {500, c2, c1, false, "swapped"}, {500, 24, 24, false, "crossingBack"},
        {500, c1, c2, true, nullptr},    {1000, c2, c1, false, nullptr},
    };
    for (const Step& s : steps) {
        installed.clock.advance(s.ms);
        EXPECT_NEAR(view.ball1CenterX(), s.x1, 1e-9) << installed.clock.now();
        EXPECT_NEAR(view.ball2CenterX(), s.x2, 1e-9) << installed.clock.now();
        EXPECT_EQ(view.ball1InFront(), s.ball1InFront) << installed.clock.now();
        if (s.picture) {
            trimblytest::writePicture(stage, QString("kit-jxBallLoadingView-") + s.picture);
        }
    }
    // The front ball paints over the other where they overlap.
    installed.clock.advance(500);  // 0.5 s into a cycle: both at the centre, ball 2 in front
    EXPECT_EQ(view.grab().toImage().pixelColor(24, 12), QColor(0x24, 0x27, 0x31));

    // A second layout pass starts both balls again from their start places.
    view.layoutBalls();
    EXPECT_NEAR(view.ball1CenterX(), c1, 1e-9);
    EXPECT_NEAR(view.ball2CenterX(), c2, 1e-9);
    EXPECT_EQ(installed.clock.frameSubscribers(), 1);
}
