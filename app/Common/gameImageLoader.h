// The app's one picture loader for the catalogue: game pictures, tag icons
// and advertisements. Pictures come through the app's HTTP client (its TLS
// set-up and request time-out, sent once, none of the API's headers), are
// kept decoded in a bounded memory cache and as files in the disk cache (the
// XDG cache folder, "pictures", file names hashed by QNetworkDiskCache), and
// one address is fetched once however many tiles ask for it at the same time.
// A picture in the disk cache is used without asking the network again.
#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>

class NetworkManager;
class QNetworkDiskCache;

namespace trimbly {

class GameImageLoader : public QObject {
    Q_OBJECT
  public:
    enum class State { none, loading, loaded, failed };

    // diskCacheDir empty: no disk cache.
    GameImageLoader(NetworkManager& network, const QString& diskCacheDir, QObject* parent = nullptr);
    ~GameImageLoader() override;
    // The app's disk cache folder (XDG cache folder, Trimbly/pictures).
    static QString defaultDiskCacheDir();

    // The picture when it is in memory; else starts its load (once) and
    // answers a null pixmap. A text that is no http(s) address fails at once.
    // Every announcement (finished) comes from the event loop, never from
    // inside this call.
    QPixmap pixmap(const QString& address);
    State state(const QString& address) const;
    // Forgets a failure so the next pixmap() asks again.
    void retry(const QString& address);
    // Empties the memory cache (the disk cache stays).
    void clearMemory();

    // Loads sent to the network (a picture from the disk cache is none).
    int requestsSent() const { return m_sent; }
    // Largest picture accepted, in bytes.
    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

  signals:
    // A load ended; ok false when it failed.
    void finished(const QString& address, bool ok);

  private:
    void start(const QString& address);
    void load(const QString& address);
    void fetched(const QString& address, const QByteArray& bytes, bool fromNetwork);
    void fail(const QString& address);

    NetworkManager& m_network;
    QNetworkDiskCache* m_disk = nullptr;
    QCache<QString, QPixmap> m_memory;
    QSet<QString> m_loading;
    QSet<QString> m_failed;
    int m_sent = 0;
};

}  // namespace trimbly
