// The privacy notice: its look, its text with the two agreement links, the
// agreement stored on agree (every time), the process ended on disagree with
// nothing stored, and a modal notice that only its own closing ends.
#include "Common/zvPrivacyPolicyAlertWindowController.h"
#include "services/common/appSettings.h"
#include "tests/app/support/widgetPicture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

using namespace trimbly;
using Notice = ZVPrivacyPolicyAlertWindowController;

namespace {

// Gives each test a settings file of its own, so that no agreement stored by another test is seen.
class PrivacyNotice : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_settings = m_dir.filePath("settings.ini");
        AppSettings::shared().reopen(m_settings);
        // Both agreement links are built on this base; LookAndText expects "protocol.html" to be
        // appended to it, for example.
        AppSettings::shared().setValue("kWebPageBaseAddress", "https://pages.test.invalid/");
    }
    // Reads the file through a QSettings of its own instead of asking AppSettings, so it checks
    // the file the setting should reach. A missing key counts as not agreed.
    bool storedAgreement() {
        QSettings file(m_settings, QSettings::IniFormat);
        return file.value(Notice::kAgreeKey, false).toBool();
    }
    QTemporaryDir m_dir;
    QString m_settings;
};

// A way out for tests that block in runModal(): if the expected click does not end the notice, the
// modal window is closed after ms milliseconds and the test fails instead of hanging. Does nothing
// when no modal window is open.
void closeModalsLater(int ms) {
    QTimer::singleShot(ms, qApp, [] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            w->close();
        }
    });
}

}  // namespace

TEST_F(PrivacyNotice, LookAndText) {
    Notice notice(AppSettings::shared());
    ZVNoTitleBarBaseWindow* window = notice.window();
    EXPECT_TRUE(window->movableByWindowBackground());
    EXPECT_EQ(notice.contentBackView->backgroundColor(), QColor(255, 255, 255, 8));
    EXPECT_EQ(notice.contentBackView->cornerRadius(), 10);
    EXPECT_EQ(notice.agreeButton->layerBackgroundColor(), QColor(52, 209, 120, 204));
    EXPECT_EQ(notice.agreeButton->cornerRadius(), 20);
    EXPECT_EQ(notice.disagreeButton->borderColor(), QColor(255, 255, 255, 15));
    EXPECT_EQ(notice.disagreeButton->borderWidth(), 1);

    const QTextDocument* document = notice.contentTextView->document();
    EXPECT_EQ(document->toPlainText(), Notice::noticeText(AppSettings::shared()).string());
    EXPECT_TRUE(
        document->toPlainText().startsWith(QString::fromUtf8("我们非常重视您的隐私保护和个人信息保护。\n")));
    const QTextBlock first = document->firstBlock();
    EXPECT_EQ(first.blockFormat().bottomMargin(), 5);
    // The mask drops the vertical alignment flags, so only the horizontal part is compared.
    EXPECT_EQ(first.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignJustify);
    EXPECT_EQ(first.begin().fragment().charFormat().foreground().color(), QColor(Qt::white));
    EXPECT_EQ(first.next().begin().fragment().charFormat().foreground().color(), QColor(157, 157, 158));
    EXPECT_EQ(document->lastBlock().blockFormat().lineHeight(), 5);

    // The two links: their addresses, in the link colour.
    QStringList links;
    // Walks every block and, within it, every fragment, which is a run of text in one character
    // format. Each link therefore yields one entry, its text and address joined by a space, and a
    // third link or a changed order would break the comparison below.
    for (QTextBlock b = document->firstBlock(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor()) {
                links << it.fragment().text() + QLatin1Char(' ') + format.anchorHref();
                EXPECT_EQ(format.foreground().color(), QColor(52, 209, 120));
            }
        }
    }
    EXPECT_EQ(
        links,
        (QStringList{QString::fromUtf8("用户协议 https://pages.test.invalid/protocol.html"),
                     QString::fromUtf8("隐私协议 https://pages.test.invalid/specials/zadevoro-protocol")}));
    EXPECT_TRUE(Notice::userAgreementAddress(AppSettings::shared()).isValid());
    trimblytest::writePicture(*window, "dialogs-privacyNotice-normal");

    QEnterEvent in(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QApplication::sendEvent(notice.disagreeButton, &in);
    EXPECT_EQ(notice.disagreeButton->titleColor(), QColor(52, 209, 120));
    EXPECT_EQ(notice.disagreeButton->borderColor(), QColor(52, 209, 120, 77));
    QApplication::sendEvent(notice.agreeButton, &in);
    // The fill becomes less transparent under the pointer: alpha goes from 204 to 230, or 80 to
    // about 90 percent.
    EXPECT_EQ(notice.agreeButton->layerBackgroundColor(), QColor(52, 209, 120, 230));
    trimblytest::writePicture(*window, "dialogs-privacyNotice-hover");
}

// The second run starts with the agreement already stored and must still call the action, so the
// action does not depend on the flag being new.
TEST_F(PrivacyNotice, AgreeStoresTheFlagAndRunsTheActionEachTime) {
    QWidget page;
    page.show();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Notice notice(AppSettings::shared());
        int agreed = 0;
        notice.agreeBlock = [&] { ++agreed; };
        bool stillOpenAfterOtherClosed = false;
        // Queued before runModal(), which blocks, so that it runs inside the notice's own event
        // loop. The inner timer leaves one more turn after the page closes; if that close ended
        // the notice, it would already be invisible when the flag is taken.
        QTimer::singleShot(0, qApp, [&] {
            page.close();  // another window closing does not end the notice
            QTimer::singleShot(0, qApp, [&] {
                stillOpenAfterOtherClosed = notice.window()->isVisible();
                QTest::mouseClick(notice.agreeButton, Qt::LeftButton);
            });
        });
        closeModalsLater(20000);
        notice.runModal();
        EXPECT_TRUE(stillOpenAfterOtherClosed);
        EXPECT_EQ(agreed, 1);
        EXPECT_FALSE(notice.window()->isVisible());
        EXPECT_TRUE(storedAgreement());
        // Shown again so that the next run has a window to close.
        page.show();
    }
}

TEST_F(PrivacyNotice, DisagreeEndsTheProcessStoringNothing) {
    // The child runs this test anew in a fresh process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The click itself must end the child with exit code 0. Should it return, the child aborts,
    // which is not a normal exit, and the expectation fails.
    EXPECT_EXIT(
        {
            QWidget other;
            other.show();
            Notice notice(AppSettings::shared());
            notice.window()->show();
            QTest::mouseClick(notice.disagreeButton, Qt::LeftButton);
            std::fputs("still running\n", stderr);
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(storedAgreement());
}
