// The common alert in each of its forms, its button rules, and its modal loop:
// a modal alert returns only when its own window closes, after its action ran.
#include "Common/jxCommonAlertWindowController.h"
#include "tests/app/support/widgetPicture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

using namespace trimbly;
using Alert = JXCommonAlertWindowController;

namespace {

// Opens real alerts and checks their layout, their colours and the order in which closing, actions
// and returning happen. A non-modal showAlert returns the controller at once, and the tests then
// click or close it directly. A modal one returns after its loop has ended, so its clicks must be
// queued with soon() beforehand and are delivered by that loop. Open alerts are kept in a static
// list shared between tests, which closeAll() clears. This sample text is long enough to wrap, so
// window heights depend on measuring it.
const QString kContent =
    QStringLiteral("Another game is being accelerated. Stop it and accelerate this one?");

// Closes every alert still open, so one case never leaks into the next.
void closeAll() {
    // A copy of the list: closing a window takes its alert off the list, which would upset a loop
    // running over the list itself.
    const auto open = Alert::customerAlertWindows();
    for (Alert* alert : open) {
        alert->window()->close();
        // Deleting a QObject also discards events still posted to it, so a deferred delete queued
        // by the close cannot reach it later.
        delete alert;
    }
}

// Runs `step` from inside whatever event loop runs next.
void soon(std::function<void()> step, int ms = 0) {
    // The application object is the timer's context, so a step stays queued after the test that
    // posted it has returned. Steps that capture locals by reference must therefore have run
    // before then.
    QTimer::singleShot(ms, qApp, std::move(step));
}

}  // namespace

TEST(CommonAlert, FormsSizeTheWindowAndButtons) {
    const std::optional<QString> none;
    const QString ok = QStringLiteral("OK"), cancel = QStringLiteral("Cancel");
    struct Case {
        const char* name;
        bool iconForm;
        // An empty optional means the part was not given. For a button title that hides the
        // button.
        std::optional<QString> icon, title, content, cancelTitle, highlightTitle;
        bool iconShown, titleShown;
        qreal contentTop;   // -1: left as the layout had it
        qreal extraHeight;  // window height minus h(content); -1: 160 flat
        bool cancelShown, highlightShown;
    };
    // The numbers follow from the parts shown. Dropping both buttons takes 76 off the extra
    // height, from 160 to 84. In the icon form a missing title moves the content up by 18, from
    // 138 to 120, while the extra height stays 254.
    const Case cases[] = {
        // What screens pass: a content and the one button's title.
        {"text-content-only", false, none, none, kContent, none, ok, false, false, 40, 160, false, true},
        // No title for any button: no empty button, and no room kept for one.
        {"text-no-button-titles", false, none, none, kContent, none, none, false, false, 40, 84, false,
         false},
        {"text-both-buttons", false, none, none, kContent, cancel, ok, false, false, 40, 160, true, true},
        {"text-cancel-only", false, none, none, kContent, cancel, none, false, false, 40, 160, true, false},
        {"text-nothing", false, none, none, none, none, ok, false, false, -1, -1, false, true},
        {"icon-title", true, QStringLiteral("icon_commonAlert_tips"), QStringLiteral("Quit Trimbly?"),
         kContent, cancel, ok, true, true, 138, 254, true, true},
        {"icon-default-no-title", true, none, none, kContent, none, ok, true, false, 120, 254, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is false throughout, so the calls return with the alert still open for
        // inspection.
        Alert* alert =
            c.iconForm ? Alert::showAlert(c.icon, c.title, c.content, c.cancelTitle, c.highlightTitle, false)
                       : Alert::showAlert(c.content, c.cancelTitle, c.highlightTitle, false);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(Alert::customerAlertWindows().count(alert), 1);
        ZVNoTitleBarBaseWindow* window = alert->window();
        EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(window->width(), Alert::kWindowWidth);
        // isHidden reports the widget's own hidden state, not whether it can be seen on screen at
        // the moment.
        EXPECT_EQ(!alert->iconImageView->isHidden(), c.iconShown);
        EXPECT_EQ(!alert->titleLabel->isHidden(), c.titleShown);
        // The same measuring function the expected heights rest on, so the check does not depend
        // on the font the test machine has. A missing content is measured as an empty string.
        const qreal h = Alert::textHeight(c.content.value_or(QString()));
        if (c.content) {
            EXPECT_GT(h, 40);  // the sample wraps onto more than two lines at 270
        }
        // With no content given, the layout's own values stay: 160 high with the content at 40,
        // and no text height is added.
        if (c.extraHeight < 0) {
            EXPECT_EQ(window->height(), 160);
            EXPECT_EQ(alert->contentLabelTop, 40);  // the layout's, untouched
        } else {
            // For example, a measured height of 51 gives 211 with a button and 135 without one.
            // Rounded, because widget sizes are whole pixels.
            EXPECT_EQ(window->height(), qRound(h + c.extraHeight));
            EXPECT_EQ(alert->contentLabelTop, c.contentTop);
            EXPECT_EQ(alert->contentLabel->text(), *c.content);
            EXPECT_EQ(alert->contentLabel->y(), qRound(c.contentTop));
        }
        EXPECT_EQ(!alert->cancelButton->isHidden(), c.cancelShown);
        EXPECT_EQ(!alert->highlightButton->isHidden(), c.highlightShown);
        if (c.cancelShown) {
            // The width follows the title: its measured width plus 40, so a title measuring 50
            // gets a button 90 wide.
            EXPECT_EQ(alert->cancelButtonWidth, Alert::titleWidth(*c.cancelTitle) + 40);
            EXPECT_EQ(alert->cancelButton->title(), *c.cancelTitle);
        }
        if (c.highlightShown) {
            const QString title = c.highlightTitle.value_or(QString());
            EXPECT_EQ(alert->highlightButton->title(), title);
            EXPECT_EQ(alert->hightLightButtonWidth, Alert::titleWidth(title) + 40);
            EXPECT_EQ(alert->highlightButton->width(), qRound(alert->hightLightButtonWidth));
            // A highlight button standing alone is placed from the window's middle: at a width of
            // 90 its leading offset is -45.
            if (!c.cancelShown) {
                // Centred: its middle on the window's.
                EXPECT_EQ(alert->hightLightButtoLeading, -alert->hightLightButtonWidth / 2);
                // One pixel of tolerance, since QRect::center works in whole pixels and an even
                // width has no middle pixel.
                EXPECT_NEAR(alert->highlightButton->geometry().center().x(), window->width() / 2.0, 1);
            }
        }
        // The icon form has a picture even when no icon name was passed, as in
        // icon-default-no-title.
        if (c.icon.has_value() || c.iconForm) {
            EXPECT_FALSE(alert->iconImageView->pixmap().isNull());
        }
        trimblytest::writePicture(*window,
                                  QStringLiteral("dialogs-commonAlert-%1").arg(QLatin1String(c.name)));
        alert->window()->close();
        delete alert;
    }
    closeAll();
}

TEST(CommonAlert, EscapeClosesWithoutAnAction) {
    // A non-modal alert without buttons: Escape is its way out.
    int ran = 0;
    // Both actions count into the same variable, so a single zero check covers the two of them.
    Alert* bare = Alert::showAlert(
        kContent, std::nullopt, std::nullopt, false, [&] { ++ran; }, [&] { ++ran; });
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(bare->highlightButton->isHidden());
    EXPECT_TRUE(bare->cancelButton->isHidden());
    // Becomes null when the controller is destroyed, which makes the deletion visible without
    // touching the freed object.
    QPointer<Alert> alive = bare;
    QTest::keyClick(bare->window(), Qt::Key_Escape);
    EXPECT_FALSE(bare->window()->isVisible());
    EXPECT_EQ(Alert::customerAlertWindows().count(bare), 0);
    // Deferred deletes wait for an event loop, and none is running here, so they are delivered by
    // hand. Without this the pointer below would still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);

    // A modal one with both buttons: Escape from the focused button ends its
    // loop, and neither action runs.
    soon([] {
        QWidget* window = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // showAlert has not returned yet, so there is no controller to ask and the window is
            // found by its object name. The visibility test passes over windows that are already
            // closed.
            if (w->isVisible() && w->objectName() == QStringLiteral("JXCommonAlertWindowController")) {
                window = w;
            }
        }
        ASSERT_NE(window, nullptr);
        auto* button = window->findChild<DQHoverButton*>();
        ASSERT_NE(button, nullptr);
        // Sent to the button rather than the window, so the key has to get from the focused child
        // to whatever closes the alert.
        QTest::keyClick(button, Qt::Key_Escape);
    });
    Alert::showAlert(
        kContent, QStringLiteral("Cancel"), QStringLiteral("OK"), true, [&] { ++ran; }, [&] { ++ran; });
    EXPECT_EQ(ran, 0);
    closeAll();
}

TEST(CommonAlert, StyleAndHoverColours) {
    Alert* alert = Alert::showAlert(QStringLiteral("icon_commonAlert_tips"), QStringLiteral("Restart now?"),
                                    kContent, QStringLiteral("Later"), QStringLiteral("Restart"), false);
    EXPECT_EQ(alert->mainBackView->backgroundColor(), QColor(31, 31, 31));
    EXPECT_EQ(alert->mainBackView->cornerRadius(), 16);
    EXPECT_TRUE(alert->window()->movableByWindowBackground());
    DQHoverButton& cancel = *alert->cancelButton;
    DQHoverButton& highlight = *alert->highlightButton;
    EXPECT_EQ(cancel.cornerRadius(), 10);
    // The alpha runs from 0 to 255: 13 is about 5 percent white, and 26 under the pointer about 10
    // percent.
    EXPECT_EQ(cancel.layerBackgroundColor(), QColor(255, 255, 255, 13));
    EXPECT_EQ(cancel.titleColor(), QColor(255, 255, 255, 89));
    EXPECT_EQ(highlight.cornerRadius(), 10);
    EXPECT_EQ(highlight.layerBackgroundColor(), QColor(70, 80, 240));
    EXPECT_EQ(highlight.titleColor(), QColor(Qt::white));

    // A synthetic event, sent straight to both buttons, so the result does not depend on where the
    // real pointer is.
    QEnterEvent in(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QApplication::sendEvent(&highlight, &in);
    QApplication::sendEvent(&cancel, &in);
    EXPECT_EQ(highlight.layerBackgroundColor(), QColor(117, 127, 245));
    EXPECT_EQ(cancel.layerBackgroundColor(), QColor(255, 255, 255, 26));
    // Hovering changes the cancel button's background but leaves its title as it was.
    EXPECT_EQ(cancel.titleColor(), QColor(255, 255, 255, 89));
    trimblytest::writePicture(*alert->window(), "dialogs-commonAlert-hover");
    // Sent to the highlight button alone; the cancel button keeps its hover look until the alert
    // is closed.
    QEvent out(QEvent::Leave);
    QApplication::sendEvent(&highlight, &out);
    EXPECT_EQ(highlight.layerBackgroundColor(), QColor(70, 80, 240));
    closeAll();
}

TEST(CommonAlert, NonModalButtonClosesThenRunsTheAction) {
    bool ran = false, closedFirst = false;
    // The action captures this variable by reference and reads it on the click, after showAlert
    // has returned and assigned it. With a modal alert the action would run before the assignment
    // and find it null.
    QPointer<Alert> alert =
        Alert::showAlert(kContent, QStringLiteral("Cancel"), QStringLiteral("OK"), false, {}, [&] {
            ran = true;
            // Evaluated inside the action: the controller must still exist, its window must be
            // hidden and its list entry gone. The action may therefore open a new alert without
            // meeting the old one.
            closedFirst = alert && !alert->window()->isVisible() &&
                          !Alert::customerAlertWindows().contains(alert.data());
        });
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->window()->isVisible());
    QTest::mouseClick(alert->highlightButton, Qt::LeftButton);
    // The click is delivered synchronously, so the action has already run here without spinning a
    // loop.
    EXPECT_TRUE(ran);
    EXPECT_TRUE(closedFirst);
    EXPECT_TRUE(Alert::customerAlertWindows().isEmpty());
    // Released once the list let it go.
    QTest::qWait(1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alert);
}

TEST(CommonAlert, ModalReturnsOnlyWhenItsOwnWindowCloses) {
    // One log for steps, actions and returns, so the final comparison checks their order as well
    // as their presence.
    std::vector<std::string> events;
    QWidget page;
    page.resize(200, 100);
    page.show();
    // A second alert that is not modal. Closing it must not end the loop of the modal one opened
    // below.
    Alert* beside = Alert::showAlert(kContent, std::nullopt, QStringLiteral("OK"), false);
    soon([&] {
        // Other windows close while the modal alert runs: it keeps running.
        events.push_back("close others");
        page.close();
        beside->window()->close();
        // Queued as a separate step, so the modal loop has to go round again after the two windows
        // closed. Checking in the same step would not show that the loop survived.
        soon([&] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_NE(modal, nullptr);
            events.push_back(modal->isVisible() ? "modal still open" : "modal gone");
            // The buttons are found by their order among the children, cancel at 0 and highlight
            // at 1. Adding another DQHoverButton ahead of them would shift these indexes.
            QTest::mouseClick(modal->findChildren<DQHoverButton*>().at(1), Qt::LeftButton);  // highlight
        });
    });
    soon(
        [] {
            // Guard against a hang: close whatever modal window is left.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                // This step captures nothing, so it can stay pending after the test has finished
                // without referring to its locals.
                if (w->isModal()) {
                    w->close();
                }
            }
        },
        20000);
    Alert::showAlert(
        kContent, QStringLiteral("Cancel"), QStringLiteral("Stop and accelerate"), true,
        [&] { events.push_back("cancel"); }, [&] { events.push_back("highlight"); });
    events.push_back("returned");
    // "highlight" comes before "returned": a modal alert runs its action before showAlert hands
    // control back.
    EXPECT_EQ(events,
              (std::vector<std::string>{"close others", "modal still open", "highlight", "returned"}));
    closeAll();
}

TEST(CommonAlert, NestedModalAlertsEachEndTheirOwnLoop) {
    std::vector<std::string> events;
    soon([&] {
        // Inside the outer alert's loop a second modal alert opens.
        soon([&] {
            // Queued before the inner alert opens but delivered by the inner loop, so the active
            // modal widget is the inner window by then.
            QWidget* inner = QApplication::activeModalWidget();
            ASSERT_NE(inner, nullptr);
            events.push_back("inner open");
            QTest::mouseClick(inner->findChildren<DQHoverButton*>().at(0), Qt::LeftButton);  // its cancel
        });
        // Blocks inside the outer alert's loop. The lines after it run once the inner loop has
        // ended, while the outer showAlert is still waiting further down the stack.
        Alert::showAlert(QStringLiteral("Inner"), QStringLiteral("Back"), QStringLiteral("OK"), true,
                         [&] { events.push_back("inner cancel"); });
        events.push_back("inner returned");
        // The outer alert is still running its loop.
        QWidget* outer = QApplication::activeModalWidget();
        // With the inner window closed, the outer one must be the active modal widget again. Had
        // both loops ended together, this would log "outer gone".
        events.push_back(outer && outer->isVisible() ? "outer still open" : "outer gone");
        if (outer) {
            QTest::mouseClick(outer->findChildren<DQHoverButton*>().at(1), Qt::LeftButton);
        }
    });
    soon(
        [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isModal()) {
                    w->close();
                }
            }
        },
        20000);
    // Starts the outer loop, which runs the step queued at the top of the test. The cancel action
    // is left empty, so cancelling here would add nothing to the log.
    Alert::showAlert(QStringLiteral("Outer"), QStringLiteral("Cancel"), QStringLiteral("OK"), true, {},
                     [&] { events.push_back("outer highlight"); });
    events.push_back("outer returned");
    EXPECT_EQ(events, (std::vector<std::string>{"inner open", "inner cancel", "inner returned",
                                                "outer still open", "outer highlight", "outer returned"}));
}
