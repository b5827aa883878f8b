/*
 * Checks how a picture is reduced to one colour and how that colour reaches the game and a
 * callback. The colour is the picture's average with saturation and brightness scaled down; a null
 * image has none. The work may start on another thread, but the callback arrives on the main
 * thread, so the test has to run the event loop to see it.
 */
#include "Common/gameImageColor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <thread>

TEST(GameImageColor, MainColourOfImages) {
    struct Case {
        const char* name;
        QColor fill;
        QColor expected;  // hue, saturation x 0.7, brightness x 0.8
    };
    const Case cases[] = {
        {"red", QColor(255, 0, 0), QColor::fromHsvF(0.0f, 0.7f, 0.8f)},
        {"half-transparent blue", QColor(0, 0, 255, 128),
         QColor::fromHsvF(2.0f / 3.0f, 0.7f, 0.8f, 128 / 255.0f)},
        {"grey", QColor(100, 100, 100), QColor::fromHsvF(0.0f, 0.0f, 100 / 255.0f * 0.8f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image(8, 4, QImage::Format_ARGB32);
        image.fill(c.fill);
        const auto colour = imageMainColor(image);
        ASSERT_TRUE(colour.has_value());
        // Compared by channel because a grey has no hue to compare.
        EXPECT_NEAR(colour->redF(), c.expected.redF(), 0.01);
        EXPECT_NEAR(colour->greenF(), c.expected.greenF(), 0.01);
        EXPECT_NEAR(colour->blueF(), c.expected.blueF(), 0.01);
        EXPECT_NEAR(colour->alphaF(), c.expected.alphaF(), 0.01);
    }
    // Half black, half white: the average grey.
    QImage split(2, 1, QImage::Format_RGB32);
    split.setPixel(0, 0, qRgb(0, 0, 0));
    split.setPixel(1, 0, qRgb(255, 255, 255));
    // The average of 0 and 255 is half brightness, so 0.5 x 0.8 = 0.4 is expected.
    EXPECT_NEAR(imageMainColor(split)->valueF(), 0.5 * 0.8, 0.01);
    EXPECT_FALSE(imageMainColor(QImage()).has_value());
}

TEST(GameImageColor, AppliedOnTheMainThread) {
    auto game = std::make_shared<ZVGameInfo>(QJsonObject{{"id", 3}});
    std::optional<QColor> seen;
    bool onMain = false;
    std::thread worker([&] {
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(QColor(0, 255, 0));
        applyImageMainColor(image, game, [&](const QColor& colour) {
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            seen = colour;
        });
    });
    // No events run here during the join, so the call must return without waiting for its
    // callback. The callback then writes seen on this thread, which is why no lock is needed.
    worker.join();
    QDeadlineTimer deadline(10000);
    while (!seen && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(game->imageMainColor.has_value());
    EXPECT_EQ(*game->imageMainColor, seen->rgba());

    // No colour: the clear colour.
    std::optional<QColor> none;
    // The green stored above must be replaced by transparent, not kept.
    applyImageMainColor(QImage(), game, [&](const QColor& colour) { none = colour; });
    while (!none && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->alpha(), 0);
    EXPECT_EQ(*game->imageMainColor, QColor(Qt::transparent).rgba());
}
