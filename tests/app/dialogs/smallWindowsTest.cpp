// The borderless window takes focus and typing; the focus-aware field reports
// focus, changes and the end of editing and draws its caret in the accent
// colour; the channel is read once from the information dictionary.
#include "Common/dqFocusAwareTextField.h"
#include "Common/zvNoTitleBarBaseWindow.h"
#include "services/common/channelControlMananger.h"
#include "tests/app/support/widgetPicture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

using namespace trimbly;

namespace {

// A window with the field under test and a plain second field, so that focus has somewhere to go.
// The counters record each callback. Both fields are children of the window and are deleted with
// it.
struct FieldWindow {
    ZVNoTitleBarBaseWindow window;
    DQFocusAwareTextField* field = nullptr;
    QLineEdit* other = nullptr;
    int focus = 0, unfocus = 0, changes = 0;

    FieldWindow() {
        auto* layout = new QVBoxLayout(&window);
        field = new DQFocusAwareTextField(&window);
        other = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        window.setAttribute(Qt::WA_TranslucentBackground, false);
        window.resize(240, 90);
        field->onFocus = [this] { ++focus; };
        field->onUnfocus = [this] { ++unfocus; };
        field->textDidChange = [this] { ++changes; };
        // Focus starts on the other field, after the callbacks are set, so that the first click on
        // the tested field is a real change and counts as one.
        other->setFocus();
        window.show();
    }
};

}  // namespace

TEST(ZVNoTitleBarBaseWindow, BorderlessButKeyWhenClickedAndTypedInto) {
    FieldWindow w;
    EXPECT_TRUE(w.window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.window.canBecomeKeyWindow());
    EXPECT_TRUE(w.window.canBecomeMainWindow());
    // Another window is made active first, so that the later activation can only be the result of
    // the click.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere, 5000));

    // Aims at the left margin, halfway down the 90 pixel height, away from both fields.
    QTest::mouseClick(&w.window, Qt::LeftButton, {}, QPoint(5, 45));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window, 5000));
    EXPECT_EQ(QApplication::activeWindow(), &w.window);
    w.other->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(w.other, QStringLiteral("abc"));
    EXPECT_EQ(w.other->text(), QStringLiteral("abc"));
}

TEST(DQFocusAwareTextField, FocusChangesAndEndOfEditing) {
    FieldWindow w;
    w.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window, 5000));
    // Until the field has first been focused no caret colour is set, which shows as an invalid
    // QColor.
    EXPECT_FALSE(w.field->insertionPointColor().isValid());

    QTest::mouseClick(w.field, Qt::LeftButton);
    EXPECT_TRUE(w.field->hasFocus());
    EXPECT_EQ(w.focus, 1);
    EXPECT_EQ(w.field->insertionPointColor(), QColor(70, 80, 240));
    QTest::keyClicks(w.field, QStringLiteral("node"));
    // One change for each typed character: "node" gives four.
    EXPECT_EQ(w.changes, 4);
    w.field->setText(QStringLiteral("set by code"));  // not a user change
    EXPECT_EQ(w.changes, 4);
    // Cut down to a single typed character, so the caret stands just after the "x" when the field
    // is drawn.
    w.field->setText(QStringLiteral(""));
    QTest::keyClicks(w.field, QStringLiteral("x"));

    // The caret is drawn in the accent colour.
    const QRect caret = w.field->caretRect();
    const QImage drawn = w.field->grab().toImage();
    bool accent = false;
    // Looks along one pixel row through the caret's middle and goes two pixels past its right
    // edge, since the line may not fill the reported rectangle. A caret from 10 to 11 is searched
    // from 10 to 13.
    for (int x = caret.left(); x <= caret.right() + 2; ++x) {
        accent = accent || drawn.pixelColor(x, caret.center().y()) == QColor(70, 80, 240);
    }
    EXPECT_TRUE(accent);
    trimblytest::writePicture(w.window, "dialogs-focusAwareTextField-focused");

    // Window deactivation is not leaving the field.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere, 5000));
    w.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window, 5000));
    // Neither counter may move while the whole window loses and regains activation; only leaving
    // the field within the window counts, as the next click shows.
    EXPECT_EQ(w.unfocus, 0);
    EXPECT_EQ(w.focus, 1);

    QTest::mouseClick(w.other, Qt::LeftButton);
    EXPECT_EQ(w.unfocus, 1);
    trimblytest::writePicture(w.window, "dialogs-focusAwareTextField-unfocused");

    // Return ends editing too.
    QTest::mouseClick(w.field, Qt::LeftButton);
    EXPECT_EQ(w.focus, 2);
    QTest::keyClick(w.field, Qt::Key_Return);
    EXPECT_EQ(w.unfocus, 2);
}

TEST(ChannelControlMananger, ReadOnceFromTheInformationDictionary) {
    struct Case {
        const char* name;
        QVariant value;
        QString expected;
    };
    // Only text is accepted as a channel. The number 7 is not turned into "7" but gives an empty
    // string, the same as a missing key.
    const Case cases[] = {
        {"text", QStringLiteral("store-a"), QStringLiteral("store-a")},
        {"number", QVariant(7), QString()},
        {"missing", QVariant(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cached channel outlives a test case, so without this the second case would still get
        // "store-a".
        ChannelControlMananger::resetCachedChannel();
        int reads = 0;
        ChannelControlMananger::setInfoDictionarySource([&]() -> std::optional<QVariantMap> {
            ++reads;
            QVariantMap info;
            // An invalid value leaves the key out, so "missing" means a dictionary without the
            // key, unlike the test further down, where there is no dictionary at all.
            if (c.value.isValid()) {
                info.insert(QStringLiteral("QWAppChannel"), c.value);
            }
            return info;
        });
        EXPECT_EQ(ChannelControlMananger::channel(), c.expected);
        EXPECT_EQ(ChannelControlMananger::channel(), c.expected);
        EXPECT_EQ(reads, 1);  // cached, the empty text too
    }

    // No dictionary: empty, nothing cached, read again next time.
    ChannelControlMananger::resetCachedChannel();
    std::optional<QVariantMap> info;
    int reads = 0;
    // Captures info by reference, so the dictionary assigned later is what the second read
    // returns.
    ChannelControlMananger::setInfoDictionarySource([&] {
        ++reads;
        return info;
    });
    EXPECT_EQ(ChannelControlMananger::channel(), QString());
    info = QVariantMap{{QStringLiteral("QWAppChannel"), QStringLiteral("late")}};
    EXPECT_EQ(ChannelControlMananger::channel(), QStringLiteral("late"));
    EXPECT_EQ(reads, 2);
    // The installed source refers to local variables of this test, so it is removed before they go
    // out of scope, and the cache is cleared for whatever test comes next.
    ChannelControlMananger::setInfoDictionarySource({});
    ChannelControlMananger::resetCachedChannel();
}
