// A round picture: the member's avatar, the placeholder until a picture loads.
#pragma once

#include <QPixmap>
#include <QWidget>

class ImageDownloader;

namespace trimbly {

class AvatarView : public QWidget {
    Q_OBJECT
  public:
    // Pictures come through `images` (none: only the placeholder shows).
    explicit AvatarView(ImageDownloader* images, QWidget* parent = nullptr);
    void setPixmap(const QPixmap& pixmap);
    void clear() { setPixmap({}); }
    QPixmap pixmap() const { return m_pixmap; }
    // Loads the picture at the address through the image downloader; the
    // placeholder stays when it cannot be loaded.
    void load(const QString& address, const QPixmap& placeholder);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    ImageDownloader* m_images;
    QPixmap m_pixmap;
    QString m_address;
};

}  // namespace trimbly
