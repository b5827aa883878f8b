// The log upload dialog over a real record store: its look and texts, the
// recording toggle, and each outcome of an upload (nothing to send, success,
// failure), with the vpn book sent along.
#include "Common/animationClock.h"
#include "Common/zvLoadingMsgView.h"
#include "Main/UserCenter/jxLogUploadWindowController.h"
#include "Main/UserCenter/jxUploadLogSuccessAlertWindow.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/store/recordStore.h"
#include "tests/app/support/widgetPicture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace trimbly;
using Dialog = JXLogUploadWindowController;

namespace {

// Runs each test against the real dialog, log manager and record store, with settings and store
// kept in a temporary directory of the test's own. The dialog's feedback and uploader hooks are
// replaced so that tests can count calls and choose the reply. The log manager, store and language
// are shared by the whole process, so TearDown resets them for the next test.
class LogUploadDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        AppSettings::shared().reopen(m_dir.filePath("settings.ini"));
        AppSettings::shared().setValue("kLogBookKey", "LogBookTestKey16");
        AppSettings::shared().setValue("kLogBookIV", "LogBookTestIv-16");
        // Tests compare against literal English texts such as "Upload logs", so the language is
        // fixed here and handed back in TearDown.
        DQBundle::setSystemLanguages(QStringList{QStringLiteral("en")});
        ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite")));
        // Recording is switched off before the dialog is built, because LookAndTexts expects the
        // switch to come up showing its off image.
        ZVMacLogManager::shared().setRecordingLog(false);
        m_dialog = std::make_unique<Dialog>(ZVMacLogManager::shared(), m_clock, ZVUserManager::shared());
        // Starting from the default feedback means that a hook not replaced below keeps its normal
        // behaviour.
        Dialog::Feedback feedback = m_dialog->defaultFeedback();
        // Counts the call and then passes it on, so a real loader appears in the window and
        // OutcomesOfAnUpload can find it and check its place.
        feedback.showLoading = [this](QWidget* over) {
            ++loadingShown;
            loadingOver = over;
            return m_dialog->defaultFeedback().showLoading(over);
        };
        feedback.dismissLoading = [this](QWidget* loading) {
            ++loadingDismissed;
            m_dialog->defaultFeedback().dismissLoading(loading);
        };
        // Only records the toast and shows nothing. The default toast is tested separately in
        // TheOwnToastShowsForTwoSeconds.
        feedback.showToast = [this](const QString& text, QWidget* parent, double seconds) {
            toasts.push_back({text, parent, seconds});
        };
        feedback.showSuccessAlert = [this] { ++successAlerts; };
        m_dialog->setFeedback(feedback);
        // Stands in for the network. Every requested type is noted, but only the normal log ever
        // gets an answer: done is never called for the vpn log, so a dialog that waited for that
        // answer would keep its loader up and fail the test.
        m_dialog->setUploader([this](ZVMacLogType type, ZVMacLogManager::UploadCompletion done) {
            uploads.push_back(type);
            if (type == ZVMacLogType::normal) {
                // The service answers later, as the network would.
                QTimer::singleShot(0, qApp, [this, done] { done(replySuccess, replyMessage); });
            }
        });
        m_dialog->window()->show();
    }
    // The dialog goes first, while the store, the log manager and the clock it was built with are
    // still in place.
    void TearDown() override {
        m_dialog->window()->close();
        m_dialog.reset();
        ZVMacLogManager::shared().setRecordingLog(false);
        RecordStore::shared().tearDown();
        DQBundle::setSystemLanguages(std::nullopt);
    }
    // Writes one line with recording forced on and then puts the former state back. This lets a
    // case have stored lines and still begin with recording off, as "success-recording-off" does.
    void store(ZVMacLogType type, const QString& line) {
        const bool was = ZVMacLogManager::shared().recordingLog();
        ZVMacLogManager::shared().setRecordingLog(true);
        ZVMacLogManager::shared().writeLog(type, line);
        ZVMacLogManager::shared().setRecordingLog(was);
    }

    struct Toast {
        QString text;
        QWidget* parent;
        double seconds;
    };
    QTemporaryDir m_dir;
    // Time moves only when a test advances it. Declared before m_dialog, so it is destroyed after
    // the dialog that refers to it.
    ManualAnimationClock m_clock;
    std::unique_ptr<Dialog> m_dialog;
    int loadingShown = 0, loadingDismissed = 0, successAlerts = 0;
    QWidget* loadingOver = nullptr;
    std::vector<Toast> toasts;
    std::vector<ZVMacLogType> uploads;
    // Read when the delayed reply fires, not when the upload starts, so both must keep their
    // values until the upload has finished.
    bool replySuccess = true;
    QString replyMessage;
};

}  // namespace

TEST_F(LogUploadDialog, LookAndTexts) {
    Dialog& d = *m_dialog;
    EXPECT_EQ(d.mainBackView->backgroundColor(), QColor(31, 31, 31));
    EXPECT_EQ(d.mainBackView->cornerRadius(), 12);
    EXPECT_EQ(d.mainBackView->borderWidth(), 1);
    EXPECT_EQ(d.mainBackView->borderColor(), QColor(45, 45, 45));
    EXPECT_EQ(d.centerBackView->backgroundColor(), QColor(41, 41, 41));
    EXPECT_EQ(d.centerBackView->cornerRadius(), 8);
    EXPECT_EQ(d.titleLabel->text(), QStringLiteral("Upload logs"));
    EXPECT_EQ(d.switchButton->title(), QStringLiteral("Record app logs"));
    EXPECT_EQ(d.contentLabel->text(), DQBundle::text(QStringLiteral("trq_logUpload_window_content")));
    EXPECT_EQ(d.uploadButton->cornerRadius(), 6);
    EXPECT_EQ(d.uploadButton->layerBackgroundColor(), QColor(255, 255, 255, 13));
    QFont font = QApplication::font();
    font.setPixelSize(13);
    // The expected width is the text's width in the 13 pixel font, rounded up, plus 20. A text
    // 66.4 wide would give 67 + 20 = 87.
    EXPECT_EQ(d.uploadButtonWidth,
              std::ceil(QFontMetricsF(font).horizontalAdvance(QStringLiteral("Upload logs"))) + 20);
    EXPECT_EQ(d.uploadButton->width(), qRound(d.uploadButtonWidth));
    EXPECT_EQ(d.shownSwitchImage(), QStringLiteral("image_logUpload_windos_open_normal"));
    trimblytest::writePicture(*d.window(), "dialogs-logUpload-off");

    // Enter and leave events are sent straight to the widgets, so the hover looks do not depend on
    // where the real pointer is.
    QEnterEvent in(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QEvent out(QEvent::Leave);
    QApplication::sendEvent(d.uploadButton, &in);
    // The white fill doubles its alpha under the pointer, from 13 to 26 of 255, or about 5 to 10
    // percent.
    EXPECT_EQ(d.uploadButton->layerBackgroundColor(), QColor(255, 255, 255, 26));
    QApplication::sendEvent(d.switchButton, &in);
    EXPECT_EQ(d.switchButton->titleColor(), QColor(255, 255, 255, 204));
    EXPECT_EQ(d.switchButton->layerBackgroundColor(), QColor(Qt::transparent));
    // Taken before the pointer enters, as the reference for both the changed image and the
    // restored one. QImage compares pixels, not identity.
    const QImage closeNormal = d.closeButton->image().toImage();
    QApplication::sendEvent(d.closeButton, &in);
    EXPECT_NE(d.closeButton->image().toImage(), closeNormal);  // the hover image
    trimblytest::writePicture(*d.window(), "dialogs-logUpload-hover");
    for (QWidget* w : {static_cast<QWidget*>(d.uploadButton), static_cast<QWidget*>(d.switchButton),
                       static_cast<QWidget*>(d.closeButton)}) {
        QApplication::sendEvent(w, &out);
    }
    EXPECT_EQ(d.closeButton->image().toImage(), closeNormal);
}

TEST_F(LogUploadDialog, ToggleTwiceReturnsToTheStart) {
    Dialog& d = *m_dialog;
    // The image and the title beside it are separate widgets that both toggle recording, so the
    // test clicks one to switch on and the other to switch off.
    QTest::mouseClick(d.switchImageView, Qt::LeftButton);
    EXPECT_TRUE(ZVMacLogManager::shared().recordingLog());
    EXPECT_EQ(d.shownSwitchImage(), QStringLiteral("image_logUpload_windos_open_selected"));
    trimblytest::writePicture(*d.window(), "dialogs-logUpload-recording");
    QTest::mouseClick(d.switchButton, Qt::LeftButton);
    EXPECT_FALSE(ZVMacLogManager::shared().recordingLog());
    EXPECT_EQ(d.shownSwitchImage(), QStringLiteral("image_logUpload_windos_open_normal"));
    // Closing only hides the dialog.
    QTest::mouseClick(d.closeButton, Qt::LeftButton);
    EXPECT_FALSE(d.window()->isVisible());
    EXPECT_NE(d.window(), nullptr);
}

TEST_F(LogUploadDialog, OutcomesOfAnUpload) {
    // The rows below fill these fields by position, so a new field or a changed order means going
    // through every row.
    struct Case {
        const char* name;
        bool normalLines, vpnLines, recordingBefore, success;
        // Expected:
        bool normalSent, toast, alert, recordingAfter;
        // Null when no toast is expected; it is read only when toast is true.
        const char* toastKey;
    };
    // All rows run on one dialog, in this order. Success turns recording off, while a failure or
    // an empty log leaves it as it was. The first row has vpn lines but no normal ones: the vpn
    // log is still sent, and the user is told there is nothing to upload.
    const Case cases[] = {
        {"nothing-to-send", false, true, true, true, false, true, false, true, "trq_logUpload_log_noLog"},
        {"success-recording-on", true, true, true, true, true, false, true, false, nullptr},
        {"success-recording-off", true, false, false, true, true, false, true, false, nullptr},
        {"failure-keeps-recording", true, false, true, false, true, true, false, true,
         "trq_logUpload_log_uploadFail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row stored, and blocks until that is done, so that the deletion
        // cannot take this row's new lines with it.
        RecordStore::shared().saveBlocking([](RecordContext& ctx) {
            ZVMacLogManager::deleteLogs(ZVMacLogType::normal, ctx);
            ZVMacLogManager::deleteLogs(ZVMacLogType::vpn, ctx);
        });
        if (c.normalLines) {
            store(ZVMacLogType::normal, QStringLiteral("app started"));
        }
        if (c.vpnLines) {
            store(ZVMacLogType::vpn, QStringLiteral("status 1"));
        }
        // Goes through the dialog rather than the manager so that the switch image follows. Row
        // one needs this because recording starts off, and row four because row three left it off.
        if (ZVMacLogManager::shared().recordingLog() != c.recordingBefore) {
            m_dialog->toggleRecording();
        }
        loadingShown = loadingDismissed = successAlerts = 0;
        toasts.clear();
        uploads.clear();
        replySuccess = c.success;
        replyMessage = c.success ? DQBundle::text(QStringLiteral("trq_logUpload_log_uploadSuccess"))
                                 : DQBundle::text(QStringLiteral("trq_logUpload_log_uploadFail"));

        QTest::mouseClick(m_dialog->uploadButton, Qt::LeftButton);
        // The loader is expected even when there is nothing to send: it goes up before the outcome
        // is known.
        EXPECT_EQ(loadingShown, 1);
        EXPECT_EQ(loadingOver, m_dialog->loadingSlot.data());
        if (c.normalSent) {
            // Waiting for the service: the loader is up in the button's row,
            // clear of every text, and the button is gone so that a second
            // click cannot start a second upload.
            EXPECT_EQ(loadingDismissed, 0);
            EXPECT_TRUE(m_dialog->uploadButton->isHidden());
            auto* loader = m_dialog->loadingSlot->findChild<ZVLoadingMsgView*>();
            ASSERT_NE(loader, nullptr);
            EXPECT_TRUE(loader->isVisible());
            // geometry() is relative to the parent widget, so these rectangles can be compared
            // only while the slot and the two text widgets share one parent.
            const QRect slot = m_dialog->loadingSlot->geometry();
            for (QWidget* text : {static_cast<QWidget*>(m_dialog->titleLabel),
                                  static_cast<QWidget*>(m_dialog->centerBackView)}) {
                EXPECT_FALSE(slot.intersects(text->geometry())) << text->objectName().toStdString();
            }
            EXPECT_TRUE(m_dialog->mainBackView->rect().contains(slot));
            trimblytest::writePicture(*m_dialog->window(), QStringLiteral("dialogs-logUpload-uploading"));
        }
        // Runs the event loop, which the delayed reply needs in order to arrive, and returns as
        // soon as the loader is dismissed or after ten seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return loadingDismissed == 1; }, 10000));
        // Gives anything posted along with the dismissal a chance to run before the end state is
        // read.
        QTest::qWait(1);
        EXPECT_FALSE(m_dialog->uploadButton->isHidden());
        EXPECT_TRUE(m_dialog->loadingSlot->isHidden());

        // The order counts as well as the content: with both kinds stored the normal log is
        // requested first, then the vpn log.
        std::vector<ZVMacLogType> expectedUploads;
        if (c.normalSent) {
            expectedUploads.push_back(ZVMacLogType::normal);
        }
        if (c.vpnLines) {
            expectedUploads.push_back(ZVMacLogType::vpn);
        }
        EXPECT_EQ(uploads, expectedUploads);
        EXPECT_EQ(successAlerts, c.alert ? 1 : 0);
        EXPECT_EQ(ZVMacLogManager::shared().recordingLog(), c.recordingAfter);
        EXPECT_EQ(m_dialog->shownSwitchImage().toStdString(),
                  Dialog::switchImageName(c.recordingAfter).toStdString());
        // Must stop the test on a mismatch, since toasts[0] is read next.
        ASSERT_EQ(toasts.size(), c.toast ? 1u : 0u);
        if (c.toast) {
            EXPECT_EQ(toasts[0].text, DQBundle::text(QString::fromLatin1(c.toastKey)));
            EXPECT_EQ(toasts[0].parent, m_dialog->window());
            EXPECT_EQ(toasts[0].seconds, 2);
        }
    }
}

TEST_F(LogUploadDialog, TheOwnToastShowsForTwoSeconds) {
    ManualAnimationClock& clock = m_clock;
    // Drops the fixture's recording hooks so that the click produces the real toast.
    m_dialog->setFeedback(m_dialog->defaultFeedback());
    RecordStore::shared().saveBlocking(
        [](RecordContext& ctx) { ZVMacLogManager::deleteLogs(ZVMacLogType::normal, ctx); });
    QTest::mouseClick(m_dialog->uploadButton, Qt::LeftButton);
    QWidget* toast = m_dialog->window()->findChild<QWidget*>(QStringLiteral("logUploadToast"));
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->findChild<QLabel*>()->text(), QStringLiteral("There are no logs to upload."));
    // One line, below the centre panel's text.
    const QLabel* line = toast->findChild<QLabel*>();
    // The height needed at the label's own width stays below two lines of its font, which shows
    // that the text did not wrap.
    EXPECT_LT(line->heightForWidth(line->width()), 2 * QFontMetrics(line->font()).height());
    EXPECT_GE(toast->y(), m_dialog->centerBackView->geometry().bottom());
    trimblytest::writePicture(*m_dialog->window(), "dialogs-logUpload-noLogToast");
    // A QPointer becomes null when its widget is destroyed, so it can be tested after the toast
    // has gone.
    QPointer<QWidget> alive = toast;
    // Steps to just before and then just past the two seconds: 1990 ms, then 2010 ms.
    clock.advance(1990);
    // deleteLater() takes effect only when its event is delivered, so that is forced here. Doing
    // it before the limit as well means a toast dismissed too early would be noticed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive);
    clock.advance(20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);
}

TEST(UploadLogSuccessAlert, KeptAndClosedByItsButton) {
    DQBundle::setSystemLanguages(QStringList{QStringLiteral("en")});
    // Has to outlive the dialog, which takes it by reference, so it is declared first.
    ManualAnimationClock clock;
    Dialog dialog(ZVMacLogManager::shared(), clock, ZVUserManager::shared());
    JXUploadLogSuccessAlertWindow* alert = dialog.successAlert();
    EXPECT_EQ(alert, dialog.successAlert()) << "one notice, kept";
    alert->showAlert();
    EXPECT_TRUE(alert->isVisible());
    EXPECT_FALSE(alert->iconImageView->pixmap().isNull());
    trimblytest::writePicture(*alert, "dialogs-uploadLogSuccessAlert-normal");
    QTest::mouseClick(alert->confirmButton, Qt::LeftButton);
    EXPECT_FALSE(alert->isVisible());
    DQBundle::setSystemLanguages(std::nullopt);
}
