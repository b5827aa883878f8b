/*
 * Builds the text labels and image buttons the windows share; the parent passed in owns the
 * result, or the caller does if there is none.
 */
#include "Main/mainControls.h"

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Main/mainText.h"

namespace trimbly {

QLabel* styledLabel(const QString& text, int pixelSize, QFont::Weight weight, const QString& colour,
                    QWidget* parent) {
    auto* out = new QLabel(text, parent);
    out->setFont(appFont(pixelSize, weight));
    // The colour is put into the style sheet as it stands, so it must be in a form Qt style sheets
    // read, such as #ffffff.
    out->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
    return out;
}

DQHoverButton* imageButton(const QString& normal, const QString& hover, const QString& name, QSize size,
                           QWidget* parent) {
    auto* button = new DQHoverButton(parent);
    button->resize(size);
    // The normal, hover and layer backgrounds are all transparent, so the image alone marks the
    // hover state.
    button->normalBackColor = Qt::transparent;
    button->hoverBackColor = Qt::transparent;
    button->setLayerBackgroundColor(Qt::transparent);
    button->normalImage = appImage(normal);
    button->hoverImage = appImage(hover);
    // Set directly as well, so the button has a picture before the pointer first enters it.
    button->setImage(*button->normalImage);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

DQHoverButton* closeIconButton(QWidget* parent) {
    return imageButton(QStringLiteral("icon_common_close_normal"), QStringLiteral("icon_common_close_hover"),
                       mainText(QStringLiteral("main_close")), QSize(24, 24), parent);
}

}  // namespace trimbly
