/*
 * Turns hexadecimal text into colours and applies a colour to a button's title through its
 * palette.
 */
#include "Common/hexColor.h"

#include <QAbstractButton>
#include <QPalette>

#include <algorithm>

// "#FF8000" gives red 255, green 128 and blue 0. Short forms are not expanded: "#FFF" reads as
// 0x000FFF, so red 0, green 15, blue 255. In an eight-digit text the first two digits drop out.
QColor hexColor(const QString& text, double alpha) {
    const QString trimmed = text.trimmed();
    int i = trimmed.startsWith(QLatin1Char('#')) ? 1 : 0;
    quint64 value = 0;
    for (; i < trimmed.size(); ++i) {
        const char16_t c = trimmed.at(i).unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        }
        if (digit < 0) {
            break;
        }
        // A number too large for 32 bits reads as the largest one.
        value = std::min<quint64>((value << 4) | static_cast<quint64>(digit), 0xffffffffull);
    }
    QColor color;
    color.setRgbF(static_cast<float>(((value >> 16) & 0xff) / 255.0),
                  static_cast<float>(((value >> 8) & 0xff) / 255.0),
                  static_cast<float>((value & 0xff) / 255.0), static_cast<float>(qBound(0.0, alpha, 1.0)));
    return color;
}

QRgb hexCGColor(const QString& text, double alpha) {
    return hexColor(text, alpha).rgba();
}

void setTitleColor(QAbstractButton* button, const QColor& color) {
    if (!button) {
        return;
    }
    QPalette palette = button->palette();
    // All three groups are set so that the title keeps this colour when its window is inactive or
    // the button is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::ButtonText, color);
        palette.setColor(group, QPalette::WindowText, color);
    }
    button->setPalette(palette);
}
