#include "Main/mainControls.h"

#include "Common/appFont.h"
#include "Main/mainImages.h"

namespace trimbly {

QLabel* styledLabel(const QString& text, int pixelSize, QFont::Weight weight, const QString& colour,
                    QWidget* parent) {
    auto* out = new QLabel(text, parent);
    out->setFont(appFont(pixelSize, weight));
    out->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
    return out;
}

DQHoverButton* closeIconButton(QWidget* parent) {
    auto* button = new DQHoverButton(parent);
    button->resize(24, 24);
    button->normalBackColor = Qt::transparent;
    button->hoverBackColor = Qt::transparent;
    button->setLayerBackgroundColor(Qt::transparent);
    button->normalImage = mainImage(QStringLiteral("icon_common_close_normal"));
    button->hoverImage = mainImage(QStringLiteral("icon_common_close_hover"));
    button->setImage(*button->normalImage);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace trimbly
