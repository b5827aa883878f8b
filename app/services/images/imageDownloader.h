#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>

// The image downloader behind the avatars: fetches a picture's bytes over
// https through the app's HTTP session and keeps them for the run. A caller
// gives a context object; its completion is dropped when the context is gone.
// Main thread only.
class ImageDownloader : public QObject {
    Q_OBJECT
  public:
    static ImageDownloader& shared();

    // done gets the bytes, or nothing for an address that is not https, a
    // failed download or one larger than 4 MB.
    void load(const QString& address, QObject* context, std::function<void(const QByteArray&)> done);

  private:
    ImageDownloader() = default;
    QHash<QString, QByteArray> m_cache;
};
