// The zone pop-up: which zones count as the same, its row colours, picks by
// real clicks (the selected zone again reports nothing), the slide-out that
// takes it off its parent, and its picture.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "Main/NodeChoose/gameZoneChooseView.h"
#include "tests/app/support/widgetPicture.h"

using namespace trimbly;

namespace {

// Sets only the id and the name and leaves every other field at its default. An id of 0 stands for
// a zone without one, which the cases below use to reach the comparison by name.
GameZoneInfo zone(qint64 id, const char* name) {
    GameZoneInfo z;
    z.acct_id = id;
    z.name = name;
    return z;
}

TEST(GameZoneChoose, SameZoneByIdElseByName) {
    struct Case {
        GameZoneInfo a, b;
        bool same;
    };
    // Equal non-zero ids win over differing names (5 and 5), and differing ids win over equal
    // names (5 and 6). With 0 on both sides the name decides. A 0 against a 5 is no match even
    // when both are called Europe, so one id alone never falls back to the name.
    const Case cases[] = {
        {zone(5, "Europe"), zone(5, "Renamed"), true}, {zone(5, "Europe"), zone(6, "Europe"), false},
        {zone(0, "Europe"), zone(0, "Europe"), true},  {zone(0, "Europe"), zone(0, "Asia"), false},
        {zone(0, "Europe"), zone(5, "Europe"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameZone(c.a, c.b), c.same)
            << c.a.acct_id << c.a.name.toStdString() << "/" << c.b.acct_id << c.b.name.toStdString();
    }
}

// The first argument picks the hue, green or white, and the second raises the alpha: from 51 to
// 128 on green, from 26 to 51 on white. The text depends on the first argument alone.
TEST(GameZoneChoose, RowColours) {
    EXPECT_EQ(gameZoneRowBackground(true, true), QColor(52, 209, 120, 128));
    EXPECT_EQ(gameZoneRowBackground(true, false), QColor(52, 209, 120, 51));
    EXPECT_EQ(gameZoneRowBackground(false, true), QColor(255, 255, 255, 51));
    EXPECT_EQ(gameZoneRowBackground(false, false), QColor(255, 255, 255, 26));
    EXPECT_EQ(gameZoneRowText(true), QColor(54, 209, 121));
    EXPECT_EQ(gameZoneRowText(false), QColor(Qt::white));
}

// A window with the pop-up open in it and a record of what it reports. The pop-up starts as the
// window's child but takes itself off that parent when it has slid out, so from then on the window
// no longer deletes it. That is why it is held by a QPointer and deleted by the test.
struct Stage {
    QWidget window;
    QPointer<GameZoneChooseView> panel = new GameZoneChooseView(&window);
    QList<GameZoneInfo> picked;
    Stage() {
        window.resize(720, 420);
        window.setStyleSheet("background: #101010;");
        // Row 2, Americas, has the id 0, so its selection has to be recognised by name, while the
        // others are recognised by id.
        panel->datasource = {zone(11, "Europe"), zone(12, "Japan multi-link"), zone(0, "Americas"),
                             zone(14, "Oceania")};
        panel->selectedZone = zone(12, "Japan multi-link");
        // The callback keeps a pointer to this Stage, so a Stage must stay where it was built and
        // must not be copied or moved.
        panel->choosedCallback = [this](const GameZoneInfo& z) { picked << z; };
        window.show();
        panel->showPanel();
    }
    // The event goes to the viewport because visualRect answers in viewport coordinates; sent to
    // the list itself, it would not reach the row.
    void click(int row) {
        QListView* list = panel->tableView();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->model()->index(row, 0)).center());
    }
};

TEST(GameZoneChoose, PicksAndSlidesOut) {
    Stage stage;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&stage.window));
    QAbstractItemModelTester tester(stage.panel->model(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_TRUE(stage.panel->model()->index(1, 0).data(GameZoneListModel::ZoneSelectedRole).toBool());
    trimblytest::writePicture(stage.window, "nodeChoose-gameZoneChooseView-open");

    // The selected zone again: the panel goes, nothing is reported.
    stage.click(1);
    // showing() turns false within the click, while the parent is dropped only when the slide has
    // ended, so that part is waited for.
    EXPECT_FALSE(stage.panel->showing());
    EXPECT_TRUE(stage.picked.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stage.panel->parentWidget() == nullptr; }, 3000));
    EXPECT_FALSE(stage.panel->isVisible());

    // Another zone: reported once, and selected from then on.
    stage.panel->setParent(&stage.window);
    // A hidden panel has no parent left, so each round first puts it back into the window.
    // setParent leaves a widget hidden, and showPanel has to bring it up again.
    stage.panel->showPanel();
    stage.click(2);
    ASSERT_EQ(stage.picked.size(), 1);
    EXPECT_EQ(stage.picked[0].name, "Americas");
    EXPECT_TRUE(stage.panel->model()->index(2, 0).data(GameZoneListModel::ZoneSelectedRole).toBool());

    // The close button and a click beside the content hide it too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stage.panel->parentWidget() == nullptr; }, 3000));
    stage.panel->setParent(&stage.window);
    stage.panel->showPanel();
    QTest::mouseClick(stage.panel->closeBtn(), Qt::LeftButton);
    EXPECT_FALSE(stage.panel->showing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stage.panel->parentWidget() == nullptr; }, 3000));
    stage.panel->setParent(&stage.window);
    stage.panel->showPanel();
    QTest::mouseClick(stage.panel, Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_FALSE(stage.panel->showing());
    // Still the one pick of Americas: neither the close button nor the click beside the content
    // reports a zone.
    EXPECT_EQ(stage.picked.size(), 1);
    // The last slide-out may still be running here. Deleting the panel by hand works whether it is
    // still the window's child or already has no parent, since a widget leaves its parent's child
    // list when it is destroyed.
    delete stage.panel;
}

}  // namespace
