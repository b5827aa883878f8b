/*
 * Shows a picture cut to an ellipse that fills the widget, and loads one by address. A load puts
 * the placeholder up at once and notes its address; the answer is used only if that address is
 * still the current one.
 */
#include "Main/avatarView.h"

#include <QPainter>
#include <QPainterPath>

#include "services/images/imageDownloader.h"

namespace trimbly {

AvatarView::AvatarView(ImageDownloader* images, QWidget* parent) : QWidget(parent), m_images(images) {}

void AvatarView::setPixmap(const QPixmap& pixmap) {
    m_pixmap = pixmap;
    update();
}

void AvatarView::load(const QString& address, const QPixmap& placeholder) {
    m_address = address;
    setPixmap(placeholder);
    // An empty address has replaced the former one as well, so a late answer for the former one is
    // dropped.
    if (address.isEmpty() || m_images == nullptr) {
        return;
    }
    m_images->load(address, this, [this, address](const QByteArray& bytes) {
        QPixmap picture;
        if (address == m_address && !bytes.isEmpty() && picture.loadFromData(bytes)) {
            setPixmap(picture);
        }
    });
}

void AvatarView::paintEvent(QPaintEvent*) {
    if (m_pixmap.isNull()) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    p.setClipPath(circle);
    p.drawPixmap(rect(), m_pixmap);
}

}  // namespace trimbly
