// The data side of the zone and node choice as tables of cases: the node
// ranking, the area filters, the game delay from a node's reply, the stored
// choice's resolution with its sign-in and chooser paths, and what a node
// row, a zone row and a history row show.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "Common/hexColor.h"
#include "Main/NodeChoose/zvNodeItemCell.h"
#include "Main/NodeChoose/zvServerItemCell.h"
#include "Main/NodeChoose/zvServerNodeChooseWindowController.h"
#include "services/localisation/dqBundle.h"
#include "services/nodes/zoneNodeResolution.h"

using namespace trimbly;

namespace {

// Builds a node from a name and optional delays. A delay left out stays empty, meaning not
// measured, which differs from a stored 0 or -1. The source defaults to "dynamic"; the ranking
// test passes "fix" to get nodes that go to the top.
ZVNodeInfoModel node(const char* name, std::optional<qint64> nodeDelay = std::nullopt,
                     std::optional<qint64> gameDelay = std::nullopt, const char* source = "dynamic") {
    ZVNodeInfoModel n;
    n.host_name = name;
    // The name is appended as it is, so node("A") gets "10.0.0.A". The text tells nodes apart but
    // is not a numeric address, so a test that parses it needs another value.
    n.publicip = QString("10.0.0.") + name;
    // The id comes from the name's hash, so two nodes built with the same name share an id.
    // Different names could in principle meet on the same value below 100000.
    n.id = static_cast<qint64>(qHash(QString(name)) % 100000);
    n.nodeDelay = nodeDelay;
    n.gameDelay = gameDelay;
    n.node_source = source;
    return n;
}

// Reduces a list to its host names in list order, so one comparison checks the order and shows at
// once if a node was lost or doubled.
QStringList names(const QList<ZVNodeInfoModel>& nodes) {
    QStringList out;
    for (const ZVNodeInfoModel& n : nodes) {
        out << n.host_name;
    }
    return out;
}

TEST(NodeRanking, SortsByGameDelayElseNodeDelayWithNoMeasurementAt10000) {
    struct Case {
        const char* name;
        QList<ZVNodeInfoModel> nodes;
        QStringList order;
    };
    // In the first case the keys are A 10000, B 10000 (a game delay of 0 is no measurement), C 45,
    // D 120 (its game delay beats its node delay of 30) and E 20000. A stays before B because the
    // sort must be stable, and a real 20000 ranks behind the unmeasured ones. In the second case
    // 9999 stands just before the unmeasured n0 and 12000 just after it.
    const Case cases[] = {
        {"game delay wins, no measurement counts 10000 and keeps its order",
         {node("A"), node("B", std::nullopt, 0), node("C", 45), node("D", 30, 120), node("E", 20000)},
         {"C", "D", "A", "B", "E"}},
        {"30, 0, 12000, 9999",
         {node("n30", 30), node("n0", 0), node("n12000", 12000), node("n9999", 9999)},
         {"n30", "n9999", "n0", "n12000"}},
        {"a probe without answer (-1) is no measurement",
         {node("silent", -1), node("far", 900)},
         {"far", "silent"}},
        {"equal keys keep their order", {node("x", 50), node("y", 10, 50), node("z", 50)}, {"x", "y", "z"}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        // The sort works in place and the table is const, so each case is sorted on a copy.
        QList<ZVNodeInfoModel> nodes = c.nodes;
        sortNodesByDelay(nodes);
        EXPECT_EQ(names(nodes), c.order) << c.name;
    }
}

TEST(NodeRanking, FixedNodesStandAboveEveryOther) {
    // Both groups are sorted by delay within themselves: the fixed ones give 100, 900 and no
    // measurement, then the others give 5 and 40. A fixed node without any measurement therefore
    // still stands above one that answers in 5.
    const QList<ZVNodeInfoModel> ranked = rankNodeAssignList(
        {node("fast", 5), node("slowFix", 900, std::nullopt, "fix"), node("mid", 40),
         node("silentFix", std::nullopt, std::nullopt, "fix"), node("fix", 100, std::nullopt, "fix")});
    EXPECT_EQ(names(ranked), (QStringList{"fix", "slowFix", "silentFix", "fast", "mid"}));
}

TEST(AreaFilters, EntriesAndPathsOfAnArea) {
    // The entry without an area and the one whose area is the number 7 must match nothing. Both
    // would read as an empty string if converted carelessly, which is what the empty-area case
    // below guards against.
    const QJsonArray entries = QJsonDocument::fromJson(R"([{"area":"eu","delay":1},{"area":"jp","delay":2},
        {"area":"eu","delay":3},{"delay":4},{"area":7,"delay":5}])")
                                   .array();
    struct Case {
        std::optional<QString> area;
        QList<int> delays;
    };
    const Case cases[] = {{QString("eu"), {1, 3}},
                          {QString("jp"), {2}},
                          {QString("us"), {}},
                          {std::nullopt, {}},
                          {QString(""), {}}};
    for (const Case& c : cases) {
        QList<int> got;
        for (const QJsonObject& e : areaDelayEntries(entries, c.area)) {
            got << e.value("delay").toInt();
        }
        EXPECT_EQ(got, c.delays) << c.area.value_or("(none)").toStdString();
    }

    // Makes a path for an area with the given number of nodes. A count of 0 gives an area that is
    // listed but has nothing to offer.
    const auto path = [](const char* area, int nodes) {
        JXZoneNodePathInfo p;
        p.area = area;
        for (int i = 0; i < nodes; ++i) {
            p.nodes << node(area);
        }
        return p;
    };
    // With the first jp path as the current one, the second jp path drops out too because the area
    // is compared, not the position. The us path drops out for having no nodes, and eu and kr keep
    // their order.
    const QList<JXZoneNodePathInfo> paths{path("jp", 2), path("eu", 1), path("us", 0), path("jp", 1),
                                          path("kr", 3)};
    QStringList areas;
    for (const JXZoneNodePathInfo& p : otherAreaPaths(paths, paths[0])) {
        areas << p.area;
    }
    EXPECT_EQ(areas, (QStringList{"eu", "kr"}));
}

TEST(AreaFilters, GameDelayFromANodesReply) {
    const std::string reply = R"({"delay":[{"area":"jp","delay":80},{"area":"eu","delay":15}]})";
    struct Case {
        const char* name;
        std::optional<std::string> data;
        QString flag;
        std::optional<qint64> gameDelay;
    };
    // For eu the reply holds 15 and every case passes a node delay of 40, so the result is 55. In
    // all the other cases the result must be empty rather than a partial sum: a delay of "x" read
    // as 0 would otherwise give a believable 40.
    const Case cases[] = {
        {"the zone's area plus the node delay", reply, "eu", 15 + 40},
        {"no such area", reply, "us", std::nullopt},
        {"the default flag", reply, "default", std::nullopt},
        {"no flag", reply, "", std::nullopt},
        {"no reply data", std::nullopt, "eu", std::nullopt},
        {"not JSON", std::string("\x01\x02garbage"), "eu", std::nullopt},
        {"delay not a number", std::string(R"({"delay":[{"area":"eu","delay":"x"}]})"), "eu", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gameDelayFromProbeReply(c.data, c.flag, 40), c.gameDelay) << c.name;
    }
}

// A game with a plain zone, a zone with two second-level zones and a
// multi-link zone.
ZVGameInfo game() {
    // The zones at indexes 0, 1 and 2 have acct_id 1, 2 and 3. The stored choices below pick zones
    // by index while the expectations use acct_id, so reordering this list breaks both.
    return ZVGameInfo(QJsonDocument::fromJson(R"({"id": 7, "zone_info": [
        {"acct_id": 1, "name": "Plain"},
        {"acct_id": 2, "name": "Nested", "second_zone": [{"acct_id": 21, "name": "N1"}, {"acct_id": 22, "name": "N2"}]},
        {"acct_id": 3, "name": "Multi", "multilink": 1}],
        "zone_extra_info": [{"acct_id": 3, "multilink": 1}]})")
                          .object());
}

// Makes a stored choice by copying a zone out of a fresh game, so a test may alter it without
// touching the game passed to the resolver. Both arguments are list positions, not acct_id values,
// and the first is not range-checked: stored(1, 1) is the zone with acct_id 2 with its
// second-level zone 22 selected.
GameZoneInfo stored(int first, std::optional<int> secondIndex = std::nullopt) {
    GameZoneInfo zone = game().zone_info[first];
    if (secondIndex) {
        zone.selectSecondIndex = *secondIndex;
    }
    return zone;
}

TEST(ZoneNodeResolution, StoredChoicesResolveOrOpenTheChooser) {
    struct Case {
        const char* name;
        std::optional<GameZoneInfo> storedZone;
        // The acct_id values under which a node is stored. For a choice with a second-level zone
        // this is the id of that inner zone, such as 22, not of the outer zone 2.
        QList<qint64> zonesWithNode;
        bool openOnly;
        bool forced;
        bool signedIn;
        // What happens: "done" (completion at once), "chooser", "sign-in".
        const char* outcome;
        std::optional<qint64> zone;  // the completion's zone
        bool node;
    };
    // Index 1 is the second-level zone 22. Renaming it to 29 in the stored copy leaves a choice
    // that the game's own list cannot match, while a node is still found under 29.
    GameZoneInfo vanished = stored(1, 1);
    vanished.second_zone[1].acct_id = 29;  // stored as a second-level zone the game no longer lists
    GameZoneInfo gone = stored(0);
    gone.acct_id = 99;
    // The stored second-level zone looks its node up under 22 but completes with the outer zone 2.
    // In open-only mode the call completes at once with whatever could be resolved: the vanished
    // zone gives a node without a zone, and the multi-link zone gives zone 3 without a node even
    // though one is stored for it. Signing in matters when a chooser might be needed, so the
    // signed-out open-only case still completes.
    const Case cases[] = {
        {"stored zone and node", stored(0), {1}, false, false, true, "done", 1, true},
        {"stored, chooser forced", stored(0), {1}, false, true, true, "chooser", std::nullopt, false},
        {"stored second-level zone", stored(1, 1), {22}, false, false, true, "done", 2, true},
        {"vanished second-level zone", vanished, {29}, false, false, true, "chooser", std::nullopt, false},
        {"vanished, open only", vanished, {29}, true, false, true, "done", std::nullopt, true},
        {"zone the game no longer has", gone, {99}, false, false, true, "chooser", std::nullopt, false},
        {"no node stored", stored(0), {}, false, false, true, "chooser", std::nullopt, false},
        {"no node, open only", stored(0), {}, true, false, true, "done", 1, false},
        {"multi-link always asks", stored(2), {3}, false, false, true, "chooser", std::nullopt, false},
        {"multi-link, open only", stored(2), {3}, true, false, true, "done", 3, false},
        {"nothing stored, open only", std::nullopt, {}, true, false, true, "done", std::nullopt, false},
        {"signed out", stored(0), {1}, false, false, false, "sign-in", std::nullopt, false},
        {"signed out, open only", stored(0), {1}, true, false, false, "done", 1, true},
    };
    for (const Case& c : cases) {
        // The three counters belong to one case. Together they prove that the expected outcome
        // happened exactly once and that neither of the other two happened beside it.
        int signIns = 0;
        int choosers = 0;
        int completions = 0;
        std::optional<GameZoneInfo> gotZone;
        std::optional<ZVNodeInfoModel> gotNode;
        ZoneNodeResolver::Ports ports;
        ports.signedIn = [&] { return c.signedIn; };
        // The sign-in window counts as open from the first request on, which lets the repeated
        // call further down meet an open window.
        ports.signInOpen = [&] { return signIns > 0; };
        ports.openSignIn = [&] { ++signIns; };
        ports.storedZone = [&](qint64 gameId) {
            EXPECT_EQ(gameId, 7);
            return c.storedZone;
        };
        // The resolver decides which zone id it asks for. Asking with the outer id instead of the
        // second-level one finds nothing here and turns the expected completion into a chooser.
        ports.storedNode = [&](qint64 zoneId) -> std::optional<ZVNodeInfoModel> {
            if (c.zonesWithNode.contains(zoneId)) {
                return node("stored", 20);
            }
            return std::nullopt;
        };
        ports.openChooser = [&](const ZVGameInfo& g, ZoneNodeResolver::Completion) {
            EXPECT_EQ(g.game_id, 7);
            ++choosers;
        };
        const auto completion = [&](std::optional<GameZoneInfo> z, std::optional<ZVNodeInfoModel> n) {
            ++completions;
            gotZone = z;
            gotNode = n;
        };
        // The counters are read straight after this call with no event loop in between, so a
        // completion that arrived later would fail the case.
        ZoneNodeResolver::chooseZoneAndNode(ports, game(), c.openOnly, c.forced, completion);
        const std::string outcome = c.outcome;
        EXPECT_EQ(completions, outcome == "done" ? 1 : 0) << c.name;
        EXPECT_EQ(choosers, outcome == "chooser" ? 1 : 0) << c.name;
        EXPECT_EQ(signIns, outcome == "sign-in" ? 1 : 0) << c.name;
        // Zone and node are compared just for completed cases, since otherwise they still hold
        // their empty starting values.
        if (outcome == "done") {
            EXPECT_EQ(gotZone ? std::optional<qint64>(gotZone->acct_id) : std::nullopt, c.zone) << c.name;
            EXPECT_EQ(gotNode.has_value(), c.node) << c.name;
        }
        if (outcome == "sign-in") {
            // A second call while the sign-in window is open shows nothing more.
            ZoneNodeResolver::chooseZoneAndNode(ports, game(), c.openOnly, c.forced, completion);
            EXPECT_EQ(signIns, 1) << c.name;
            EXPECT_EQ(completions, 0) << c.name;
        }
    }
}

TEST(NodeRowLook, DelayColoursAndTexts) {
    // Expected texts come from the same bundle as the row's own, so the table does not repeat the
    // wording. The check after the loop pins one of them to its real English text, which catches a
    // lookup that yields something else on both sides.
    const QString timeout = DQBundle::text("kw_node_delay_timeout");
    const QString smart = DQBundle::text("kw_node_delay_smart_line");
    struct Case {
        std::optional<qint64> nodeDelay;
        std::optional<qint64> gameDelay;
        QString nodeText;
        const char* nodeColour;
        QString gameText;
        const char* gameColour;
        bool smartTip;
    };
    // The game delay cases sit on the limits: 1 to 200 is green, 201 to 259 orange, 260 and above
    // red, while 0 and negative values read as a timeout. With no game delay at all the node delay
    // decides: 35 gives the smart line text with its tooltip, 0 or nothing gives a timeout. The
    // last case shows that a silent node does not hide a measured game delay.
    const Case cases[] = {
        {35, 0, "35ms", "#9D9D9E", timeout, "#FF5B5B", false},
        {35, 1, "35ms", "#9D9D9E", "1ms", "#36D179", false},
        {35, 200, "35ms", "#9D9D9E", "200ms", "#36D179", false},
        {35, 201, "35ms", "#9D9D9E", "201ms", "#FF9F15", false},
        {35, 259, "35ms", "#9D9D9E", "259ms", "#FF9F15", false},
        {35, 260, "35ms", "#9D9D9E", "260ms", "#FF5B5B", false},
        {35, -5, "35ms", "#9D9D9E", timeout, "#FF5B5B", false},
        {35, std::nullopt, "35ms", "#9D9D9E", smart, "#36D179", true},
        {0, std::nullopt, timeout, "#FF5B5B", timeout, "#FF5B5B", false},
        {std::nullopt, std::nullopt, timeout, "#FF5B5B", timeout, "#FF5B5B", false},
        {-1, 80, timeout, "#FF5B5B", "80ms", "#36D179", false},
    };
    for (const Case& c : cases) {
        const NodeRowLook look = nodeRowLook(node("n", c.nodeDelay, c.gameDelay), {}, false);
        // The value -99 labels an unset delay in failure messages. No case uses it as a real
        // delay, so the label stays unambiguous.
        const std::string at =
            std::to_string(c.nodeDelay.value_or(-99)) + "/" + std::to_string(c.gameDelay.value_or(-99));
        EXPECT_EQ(look.nodeDelayText, c.nodeText) << at;
        EXPECT_EQ(look.nodeDelayColor, hexColor(c.nodeColour, 1)) << at;
        EXPECT_EQ(look.gameDelayText, c.gameText) << at;
        EXPECT_EQ(look.gameDelayColor, hexColor(c.gameColour, 1)) << at;
        EXPECT_EQ(!look.gameDelayToolTip.isEmpty(), c.smartTip) << at;
    }
    EXPECT_EQ(smart, QString("Smart line"));
}

TEST(NodeRowLook, MarkersByRowState) {
    struct Case {
        const char* name;
        // Filled by position as selected, line number, running. Line number 0 is an ordinary row,
        // 1 and 2 are the two lines of a multi-link zone.
        NodeRowFlags flags;
        bool hover;
        // These are also filled by position in the table, and swapping two of them still compiles,
        // so keep this order in step with every case.
        bool marker, tag, linkOne, sweep, frame, backgroundGradient;
        const char* background;
        const char* border;
        bool gradientBorder;
        bool whiteName;
    };
    // Running does not look the same on each row: an ordinary row and line one get the marker and
    // the frame, line two gets neither. The gradient background belongs to the running ordinary
    // row, the sweep to the running lines. Line two keeps its own background colour whether it
    // runs or not, and the name turns white when a row is hovered, selected or running.
    const Case cases[] = {
        {"plain",
         {false, 0, false},
         false,
         false,
         false,
         false,
         false,
         false,
         false,
         "#1F1F1F",
         "#3B4049",
         false,
         false},
        {"hovered",
         {false, 0, false},
         true,
         false,
         false,
         false,
         false,
         true,
         false,
         "#1F1F1F",
         "#3B4049",
         false,
         true},
        {"selected",
         {true, 0, false},
         false,
         false,
         false,
         false,
         false,
         true,
         false,
         "#1F1F1F",
         "#3B4049",
         true,
         true},
        {"running plain",
         {false, 0, true},
         false,
         true,
         false,
         false,
         false,
         true,
         true,
         "#1F1F1F",
         "#33E9DE",
         false,
         true},
        {"running line one",
         {false, 1, true},
         false,
         true,
         true,
         true,
         true,
         true,
         false,
         "#1F1F1F",
         "#33E9DE",
         false,
         true},
        {"running line two",
         {false, 2, true},
         false,
         false,
         true,
         false,
         true,
         false,
         false,
         "#25264A",
         "#33E9DE",
         false,
         true},
        {"line two",
         {false, 2, false},
         false,
         false,
         true,
         false,
         false,
         false,
         false,
         "#25264A",
         "#3B4049",
         false,
         false},
    };
    for (const Case& c : cases) {
        // The delay is the same 30 for every case, so differences between the looks come from the
        // flags and the hover state.
        const NodeRowLook look = nodeRowLook(node("n", 30), c.flags, c.hover);
        EXPECT_EQ(look.accingMarker, c.marker) << c.name;
        EXPECT_EQ(look.lineTag, c.tag) << c.name;
        EXPECT_EQ(look.linkOneBg, c.linkOne) << c.name;
        EXPECT_EQ(look.sweepLayer, c.sweep) << c.name;
        EXPECT_EQ(look.hoverFrame, c.frame) << c.name;
        EXPECT_EQ(look.backgroundGradient, c.backgroundGradient) << c.name;
        EXPECT_EQ(look.background, hexColor(c.background, 1)) << c.name;
        EXPECT_EQ(look.borderColor, hexColor(c.border, 1)) << c.name;
        EXPECT_EQ(!look.borderGradient.isEmpty(), c.gradientBorder) << c.name;
        EXPECT_EQ(look.nodeColor == QColor(Qt::white), c.whiteName) << c.name;
    }
    // The tag's border colour tells line one from line two. It depends on the line number, so it
    // is checked here outside the table, on rows that are not running.
    EXPECT_EQ(nodeRowLook(node("n"), {false, 1, false}, false).lineTagBorder, hexColor("#00C4C2", 1));
    EXPECT_EQ(nodeRowLook(node("n"), {false, 2, false}, false).lineTagBorder, hexColor("#65BEDA", 1));
}

TEST(ChooserRows, LineRolesAndTheRunningAcceleration) {
    const QList<ZVNodeInfoModel> nodes{node("a", 10), node("b", 20), node("c", 30), node("d", 40)};
    GameZoneInfo multi;
    multi.acct_id = 3;
    multi.multilink = 1;
    GameZoneInfo plain;
    plain.acct_id = 1;
    // Packs line number and running state into one number per row: -2 is line two while running, 2
    // is line two at rest. An ordinary row gives 0 either way, so its running state has to be
    // checked separately.
    const auto roles = [](const QList<NodeRowFlags>& flags) {
        QList<int> out;
        for (const NodeRowFlags& f : flags) {
            out << f.specialType * (f.isAccing ? -1 : 1);
        }
        return out;
    };
    // Not running: line one and two by row.
    EXPECT_EQ(roles(ZVServerNodeChooseWindowController::rowFlags(nodes, multi, 3, 3, 0, false, {}, {}, {})),
              (QList<int>{2, 0, 0, 1}));
    // Running this zone: by the running nodes; the flag marks them.
    EXPECT_EQ(roles(ZVServerNodeChooseWindowController::rowFlags(nodes, multi, 0, 0, 1, true, multi, nodes[2],
                                                                 nodes[1])),
              (QList<int>{0, -2, -1, 0}));
    // Another zone runs: line roles by row, nobody accelerating.
    GameZoneInfo other = multi;
    // The copy differs from the shown zone in acct_id alone, so this alone must be enough to treat
    // it as another zone.
    other.acct_id = 4;
    // The rows passed for line one and line two are 0 and 1, which gives 1 and 2. The running node
    // nodes[2] is in the shown list too, but it must not be marked because it runs for the other
    // zone.
    EXPECT_EQ(
        roles(ZVServerNodeChooseWindowController::rowFlags(nodes, multi, 0, 0, 1, true, other, nodes[2], {})),
        (QList<int>{1, 2, 0, 0}));
    // A plain zone has no line roles; its running node is flagged.
    const QList<NodeRowFlags> flags =
        ZVServerNodeChooseWindowController::rowFlags(nodes, plain, 1, 0, 1, true, plain, nodes[3], {});
    // Rows 0 and 1 are passed as line rows here as well, and a plain zone must ignore them.
    EXPECT_EQ(roles(flags), (QList<int>{0, 0, 0, 0}));
    // Needs its own check, since the packed roles show 0 for a running row without a line number.
    EXPECT_TRUE(flags[3].isAccing);
    // Selection follows the chosen row 1 and is independent of the running node in row 3.
    EXPECT_TRUE(flags[1].selectStatus);
    EXPECT_FALSE(flags[0].selectStatus);
}

TEST(ChooserRows, ZoneRowsAndHistoryTimes) {
    GameZoneInfo plain;
    plain.name = "Plain";
    GameZoneInfo nested = plain;
    // Having second-level zones is what makes a row nested: it then shows the arrow in place of
    // the icon. The inner zones are plain ones without further levels.
    nested.second_zone << plain << plain;
    struct Case {
        const char* name;
        GameZoneInfo zone;
        bool unfold, selected, hover;
        bool icon, arrow;
        int degrees;
        int border;
        bool image;
    };
    // Selection shows differently by kind: a plain row gets the background image, a nested row a
    // border of width 1 and no image. Hovering does give a nested row the image, and unfolding
    // turns its arrow by 90 degrees.
    const Case cases[] = {
        {"plain", plain, false, false, false, true, false, 0, 0, false},
        {"plain selected", plain, false, true, false, true, false, 0, 0, true},
        {"nested folded", nested, false, false, false, false, true, 0, 0, false},
        {"nested unfolded", nested, true, false, false, false, true, 90, 0, false},
        {"nested selected", nested, true, true, false, false, true, 90, 1, false},
        {"nested hovered", nested, false, false, true, false, true, 0, 0, true},
    };
    for (const Case& c : cases) {
        // Unfolding is stored in the zone itself while selection and hover are passed as
        // arguments, so the zone is copied from the const table before it is changed.
        GameZoneInfo zone = c.zone;
        zone.unfold = c.unfold;
        const ZoneRowLook look = zoneRowLook(zone, 0, c.selected, c.hover);
        EXPECT_EQ(look.zoneIcon, c.icon) << c.name;
        EXPECT_EQ(look.unfoldArrow, c.arrow) << c.name;
        EXPECT_EQ(look.arrowDegrees, c.degrees) << c.name;
        EXPECT_EQ(look.borderWidth, c.border) << c.name;
        EXPECT_EQ(look.selectedBackground, c.image) << c.name;
        // The text turns white through selection alone; the hovered case keeps the grey.
        EXPECT_EQ(look.textColor, c.selected ? QColor(Qt::white) : hexColor("#9D9D9E", 1)) << c.name;
    }
    // 2023-11-14 22:13:20 UTC.
    EXPECT_EQ(ZVHistroyNodeCell::timeText(1700000000, QTimeZone::utc()), QString("11-14"));
    // Eight hours ahead of UTC the same moment is 06:13:20 on the next day, so the date shown must
    // follow the zone passed in and not the UTC day.
    EXPECT_EQ(ZVHistroyNodeCell::timeText(1700000000, QTimeZone(8 * 3600)), QString("11-15"));
}

}  // namespace
