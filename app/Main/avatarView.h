// A round picture: the member's avatar, the placeholder until a picture loads.
#pragma once

#include <QPixmap>
#include <QWidget>

namespace trimbly {

class AvatarView : public QWidget {
    Q_OBJECT
  public:
    explicit AvatarView(QWidget* parent = nullptr);
    void setPixmap(const QPixmap& pixmap);
    void clear() { setPixmap({}); }
    QPixmap pixmap() const { return m_pixmap; }
    // Loads the picture at the address through the image downloader; the
    // placeholder stays when it cannot be loaded.
    void load(const QString& address, const QPixmap& placeholder);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPixmap m_pixmap;
    QString m_address;
};

}  // namespace trimbly
