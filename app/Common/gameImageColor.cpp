/*
 * Derives one muted colour from a picture and delivers it to a game and a callback. The pixel work
 * runs on the caller's thread; only the result is posted to the application's thread.
 */
#include "Common/gameImageColor.h"

#include <QCoreApplication>
#include <QMetaObject>

std::optional<QColor> imageMainColor(const QImage& image) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        return std::nullopt;
    }
    // Averaged premultiplied, as an area-average filter does, then un-premultiplied.
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Sums of premultiplied channels, so transparent pixels add no colour. One opaque red and one
    // clear pixel give r = 255 and a = 255 over 2 pixels: alpha is 0.5 and red 255 / 2 / 255 / 0.5
    // = 1, pure red at half opacity.
    double r = 0, g = 0, b = 0, a = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            r += qRed(line[x]);
            g += qGreen(line[x]);
            b += qBlue(line[x]);
            a += qAlpha(line[x]);
        }
    }
    const double count = static_cast<double>(pixels.width()) * pixels.height();
    const double alpha = a / count / 255.0;
    QColor average;
    // A fully transparent picture would otherwise divide by zero below.
    if (alpha <= 0) {
        average = QColor::fromRgbF(0, 0, 0, 0);
    } else {
        average = QColor::fromRgbF(static_cast<float>(r / count / 255.0 / alpha),
                                   static_cast<float>(g / count / 255.0 / alpha),
                                   static_cast<float>(b / count / 255.0 / alpha), static_cast<float>(alpha));
    }
    float hue = 0, saturation = 0, value = 0, alphaOut = 0;
    average.getHsvF(&hue, &saturation, &value, &alphaOut);
    // An achromatic colour has no hue (-1): keep it grey.
    return QColor::fromHsvF(hue < 0 ? 0 : hue, saturation * 0.7f, value * 0.8f, alphaOut);
}

void applyImageMainColor(const QImage& image, const std::shared_ptr<ZVGameInfo>& game,
                         std::function<void(const QColor&)> completion) {
    const QColor colour = imageMainColor(image).value_or(QColor(Qt::transparent));
    // Queued even when called from the main thread, so completion never runs inside this call. The
    // captured shared pointer keeps the game alive until then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [game, colour, completion = std::move(completion)] {
            if (game) {
                game->imageMainColor = colour.rgba();
            }
            if (completion) {
                completion(colour);
            }
        },
        Qt::QueuedConnection);
}
