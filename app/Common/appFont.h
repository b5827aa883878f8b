// The application font at a pixel size and weight, as the dialogs draw text.
#pragma once

#include <QApplication>
#include <QFont>

namespace trimbly {

inline QFont appFont(int pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

}  // namespace trimbly
