// The alert presenter services ask the user through: the request becomes the
// common alert, opened from the main loop after open() has returned, and the
// answer is the index of the button clicked (real clicks on the offscreen
// platform), or -1 when the window closed without one. Each answer comes
// exactly once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "Common/alertWindowPresenter.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/localisation/dqBundle.h"
#include "tests/app/support/widgetPicture.h"

using namespace trimbly;

namespace {

// Drives the alert presenter as a caller would and compares what the alert shows with what the
// callback receives. The tests connect to alertOpened before calling open(), read the controller
// inside that signal, and leave the user's act to a timer so that it runs after the handler has
// returned. The callback appends to a vector, and spinUntil pumps events until something is in it.
// The time limit is looked at between passes of processEvents, so a modal loop entered during a
// pass is not cut short by it.
bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

TEST(AlertWindowPresenter, AnswersTheButtonClickedOnceAfterOpenReturned) {
    enum class Act { clickHighlight, clickCancel, closeWindow };
    struct Case {
        const char* name;
        QStringList buttons;
        Act act;
        int answer;
        bool cancelShown;
    } cases[] = {
        {"try-again", {"Try again", "Cancel"}, Act::clickHighlight, 0, true},
        {"cancel", {"Try again", "Cancel"}, Act::clickCancel, 1, true},
        {"closed-without-a-button", {"Try again", "Cancel"}, Act::closeWindow, -1, true},
        {"one-button", {"OK"}, Act::clickHighlight, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlertWindowPresenter presenter;
        // Set by the signal handler. It must still be null when open() returns, which shows that
        // no alert was built on the caller's stack.
        JXCommonAlertWindowController* open = nullptr;
        QString shownHighlight, shownCancel, shownContent;
        QObject::connect(&presenter, &AlertWindowPresenter::alertOpened,
                         [&](JXCommonAlertWindowController* alert) {
                             open = alert;
                             shownContent = alert->contentLabel->text();
                             shownHighlight = alert->highlightButton->title();
                             // isVisibleTo asks whether the button would show together with its
                             // window, so the answer does not depend on the window being on screen
                             // yet.
                             EXPECT_EQ(alert->cancelButton->isVisibleTo(alert->window()), c.cancelShown);
                             if (c.cancelShown) {
                                 shownCancel = alert->cancelButton->title();
                             }
                             // A user who looks at it a while, from inside the alert's loop.
                             QTimer::singleShot(300, alert, [&c, alert] {
                                 EXPECT_TRUE(alert->isRunningModal());
                                 switch (c.act) {
                                     case Act::clickHighlight:
                                         QTest::mouseClick(alert->highlightButton, Qt::LeftButton);
                                         break;
                                     case Act::clickCancel:
                                         QTest::mouseClick(alert->cancelButton, Qt::LeftButton);
                                         break;
                                     case Act::closeWindow:
                                         alert->window()->close();
                                         break;
                                 }
                             });
                         });
        // A vector rather than a single int, so a second answer would show up as an extra element
        // instead of overwriting the first.
        std::vector<int> answers;
        presenter.open(AlertRequest{QStringLiteral("The helper did not answer."), c.buttons},
                       [&](int pressed) { answers.push_back(pressed); });
        EXPECT_EQ(open, nullptr) << "opened inside the caller's own call";
        ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }));
        // The condition is never true, so this pumps events for the full 200 ms. A late second
        // answer would arrive here and turn {0} into {0, 0} before the comparison below.
        spinUntil([] { return false; }, 200);
        EXPECT_EQ(answers, std::vector<int>{c.answer});
        EXPECT_EQ(shownContent, QString("The helper did not answer."));
        // Button order decides both place and answer: entry 0 is the highlighted button and
        // answers 0, entry 1 is the cancel button and answers 1.
        EXPECT_EQ(shownHighlight, c.buttons.at(0));
        if (c.cancelShown) {
            EXPECT_EQ(shownCancel, c.buttons.at(1));
        }
    }
}

// The helper's question after a failed install, as a gamer sees it: its own
// texts (no key shows), Try again first.
TEST(AlertWindowPresenter, TheHelpersQuestionShowsItsTexts) {
    const AlertRequest request = PrivilegedHelperManager::tryAgainRequest();
    // A text equal to its key would mean that the key itself reached the user.
    EXPECT_NE(request.message, QString("wlm_acc_install_helper_alert_text"));
    ASSERT_EQ(request.buttons.size(), 2);
    EXPECT_EQ(request.buttons.at(0), DQBundle::text("wlm_alert_again_title"));
    // The comparison with the bundle above would still hold if the lookup handed back the key, so
    // the key is ruled out separately.
    EXPECT_NE(request.buttons.at(0), QString("wlm_alert_again_title"));
    AlertWindowPresenter presenter;
    QObject::connect(&presenter, &AlertWindowPresenter::alertOpened,
                     [&](JXCommonAlertWindowController* alert) {
                         EXPECT_EQ(alert->contentLabel->text(), request.message);
                         QTimer::singleShot(100, alert, [alert] {
                             trimblytest::writePictureOn(*alert->window(), QColor(0x14, 0x14, 0x14),
                                                         "dialogs-alert-helperInstallAgain");
                             // The picture has to be taken before this click, which closes the
                             // alert. Cancel is the second button, hence the answer 1 below.
                             QTest::mouseClick(alert->cancelButton, Qt::LeftButton);
                         });
                     });
    std::vector<int> answers;
    presenter.open(request, [&](int pressed) { answers.push_back(pressed); });
    ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<int>{1});
}

}  // namespace
