#pragma once

#include "services/models/zvGameInfo.h"

#include <QColor>
#include <QImage>
#include <functional>
#include <memory>
#include <optional>

// The main colour of an image: the average of all its pixels, with the same
// hue and alpha, saturation x 0.7 and brightness x 0.8. None for an empty image.
std::optional<QColor> imageMainColor(const QImage& image);

// Computes the image's main colour on the calling (background) thread, then on
// the main thread stores it in the game (transparent when there is none) and
// calls completion with it.
void applyImageMainColor(const QImage& image, const std::shared_ptr<ZVGameInfo>& game,
                         std::function<void(const QColor&)> completion);
