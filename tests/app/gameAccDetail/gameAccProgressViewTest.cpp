/*
 * Checks the acceleration progress view, its gradient bar and the plain status container. A
 * percentage set on the view reaches the label as text and the bar as a value posted to the main
 * thread, and drawing then turns that value into the layer's frame and colours. Tests therefore
 * call runPosted, then grab the bar, before they read the layer or its pixels.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include <thread>

#include "Main/GameAccDetail/gameAccProgressLineView.h"
#include "Main/GameAccDetail/gameAccProgressView.h"
#include "Main/GameAccDetail/gameAccStatuView.h"
#include "services/localisation/dqBundle.h"
#include "tests/app/gameAccDetail/gameAccStage.h"
#include "tests/app/support/widgetPicture.h"

using gameacctest::grabImage;
using gameacctest::runPosted;
using gameacctest::Stage;

namespace {

// Colour distance in 0..255 per channel, ignoring alpha.
int distance(QColor a, QColor b) {
    // The largest channel difference counts, so a tolerance bounds every channel. The two
    // single-link colours, #4650F0 and #868DFF, are max(64, 61, 15) = 64 apart, far above the 12
    // allowed below.
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

}  // namespace

TEST(GameAccProgressView, BuildsTitleValueAndBarAtTheirCorners) {
    auto* view = new GameAccProgressView(QRect(0, 0, 316, 30));
    Stage stage(view);
    EXPECT_EQ(view->titleLabel()->text(), DQBundle::text("wlm_acc_deatil_accing_text"));
    // Guards the line above, which would also hold if the lookup merely handed back its key.
    EXPECT_NE(view->titleLabel()->text(), "wlm_acc_deatil_accing_text");
    EXPECT_EQ(view->valueLabel()->text(), "0%");
    EXPECT_EQ(view->titleLabel()->font().pixelSize(), 12);
    EXPECT_EQ(view->titleLabel()->palette().color(QPalette::WindowText), QColor("#FFFFFF"));
    EXPECT_EQ(view->titleLabel()->pos(), QPoint(0, 0));
    EXPECT_EQ(view->valueLabel()->geometry().right(), view->width() - 1);
    EXPECT_EQ(view->valueLabel()->y(), 0);
    // 24 + 6 = 30, so the bar sits on the bottom edge of the view.
    EXPECT_EQ(view->progressView()->geometry(), QRect(0, 24, 316, 6));

    GameAccProgressLineView* bar = view->progressView();
    EXPECT_EQ(bar->startColor(), QColor("#4650F0"));
    EXPECT_EQ(bar->endColor(), QColor("#868DFF"));
    EXPECT_EQ(bar->value(), 0.0);
    stage.picture("progressView", "0");
}

TEST(GameAccProgressView, PercentagesFillTheBarAnd99FillsItWhole) {
    auto* view = new GameAccProgressView(QRect(0, 0, 316, 30));
    Stage stage(view);
    // 50 % of 316 is 158. In proportion 99 % would be 312.84, but the bar is expected to be full
    // from 99 on, while the label still reads 99%.
    const struct {
        int percent;
        double width;
    } cases[] = {{0, 0}, {50, 158}, {99, 316}, {100, 316}};
    for (const auto& c : cases) {
        view->setProgress(c.percent);
        // The bar's value follows on the next turn of the main thread.
        runPosted();
        // Grabbed for its side effect: it forces a drawing, after which the layer holds the new
        // width.
        grabImage(*view->progressView());
        EXPECT_EQ(view->valueLabel()->text(), QString::number(c.percent) + "%");
        EXPECT_DOUBLE_EQ(view->progressView()->progressLayer().frame.width(), c.width) << c.percent;
        EXPECT_EQ(view->progressView()->progressLayer().frame.height(), 6);
    }
    // Coming down from 100 also checks that the fill can shrink.
    view->setProgress(50);
    runPosted();
    stage.picture("progressView", "50");

    // What shows: the fill's left end is the start colour, past the fill only
    // the faint track.
    const QImage bar = grabImage(*view->progressView());
    // The fill is 158 wide, so x = 4 and x = 154 lie just inside its two ends and x = 250 is well
    // past it; y = 3 is the middle of the 6 high bar.
    EXPECT_LE(distance(bar.pixelColor(4, 3), QColor("#4650F0")), 12);
    EXPECT_LE(distance(bar.pixelColor(154, 3), QColor("#868DFF")), 12);
    EXPECT_LT(bar.pixelColor(250, 3).alpha(), 60);

    view->setProgress(99);
    runPosted();
    stage.picture("progressView", "99");
}

TEST(GameAccProgressView, MultiLinkTakesItsTitleAndColoursAtTheNextDrawing) {
    auto* view = new GameAccProgressView(QRect(0, 0, 316, 30));
    Stage stage(view);
    view->setMultiLink(true);
    // The title changes at once, with no runPosted before it, unlike the colours.
    EXPECT_EQ(view->titleLabel()->text(), DQBundle::text("wlm_acc_deatil_accing_mult_text"));
    view->setProgress(100);
    runPosted();
    const QImage bar = grabImage(*view->progressView());
    const auto& layer = view->progressView()->progressLayer();
    EXPECT_EQ(layer.startColor, QColor("#868DFF"));
    EXPECT_EQ(layer.endColor, QColor("#14F0AF"));
    // Start and end points are fractions of the layer, so the gradient runs left to right at half
    // height.
    EXPECT_EQ(layer.startPoint, QPointF(0, 0.5));
    EXPECT_EQ(layer.endPoint, QPointF(1, 0.5));
    EXPECT_EQ(layer.cornerRadius, 3);
    EXPECT_LE(distance(bar.pixelColor(4, 3), QColor("#868DFF")), 12);
    EXPECT_LE(distance(bar.pixelColor(311, 3), QColor("#14F0AF")), 12);
    stage.picture("progressView", "multiLink");

    view->setMultiLink(false);
    EXPECT_EQ(view->titleLabel()->text(), DQBundle::text("wlm_acc_deatil_accing_text"));
    // Asks for a redraw without a new progress value, so the colours alone must switch back.
    view->update();
    runPosted();
    grabImage(*view->progressView());
    EXPECT_EQ(view->progressView()->progressLayer().startColor, QColor("#4650F0"));
    EXPECT_EQ(view->progressView()->progressLayer().endColor, QColor("#868DFF"));
}

TEST(GameAccProgressLineView, ValueSetOffTheMainThreadRedrawsOnIt) {
    GameAccProgressLineView bar(QRect(0, 0, 316, 6));
    std::thread([&bar] { bar.setValue(0.25); }).join();
    // The worker has finished, yet the value is unchanged: off the main thread setValue only posts
    // the change.
    EXPECT_EQ(bar.value(), 0.0);
    runPosted();
    EXPECT_EQ(bar.value(), 0.25);
    grabImage(bar);
    // 0.25 * 316 = 79.
    EXPECT_DOUBLE_EQ(bar.progressLayer().frame.width(), 79);
}

TEST(GameAccStatuView, IsAPlainContainer) {
    GameAccStatuView container;
    auto* child = new QWidget(&container);
    EXPECT_EQ(child->parentWidget(), &container);
    // With no fill of its own the container lets the page's background show through.
    EXPECT_FALSE(container.autoFillBackground());
}
