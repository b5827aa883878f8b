/*
 * Builds colours and fonts and applies text looks and opacity to widgets passed in. It keeps no
 * state of its own: a widget's opacity lives in the graphics effect attached to it, which setAlpha
 * creates or removes and alpha reads back.
 */
#include "Main/GameAccDetail/gameAccStyle.h"

#include "Common/appStyle.h"
#include "Common/hexColor.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

QColor GameAccStyle::green(double alpha) {
    return trimbly::appColor(trimbly::AppStyle::Role::success, alpha);
}

QFont GameAccStyle::systemFont(int pixels, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

QFont GameAccStyle::namedFont(const QString& family, int pixels) {
    if (QFontDatabase::hasFamily(family)) {
        QFont font(family);
        font.setPixelSize(pixels);
        return font;
    }
    // Just this fall-back is bold; a family that is found keeps its default weight.
    return systemFont(pixels, true);
}

void GameAccStyle::makeTextField(QLabel* label, const QFont& font, const QColor& color) {
    label->setFont(font);
    label->setFrameShape(QFrame::NoFrame);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAutoFillBackground(false);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

void GameAccStyle::setAlpha(QWidget* widget, double alpha) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    // Full opacity drops the effect, and Qt deletes it with the call. An effect of another kind is
    // left in place.
    if (alpha >= 1.0) {
        if (effect) {
            widget->setGraphicsEffect(nullptr);
        }
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        // The widget takes ownership here, and any effect of another kind it had is deleted.
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

double GameAccStyle::alpha(const QWidget* widget) {
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}
