// The app's one picture loader for the catalogue: game pictures, tag icons
// and advertisements. Pictures come over the app's HTTPS set-up, are kept
// decoded in a bounded memory cache and as files in the disk cache (the XDG
// cache folder, "pictures", file names hashed by QNetworkDiskCache), and one
// address is fetched once however many tiles ask for it at the same time.
#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace trimbly {

class GameImageLoader : public QObject {
    Q_OBJECT
  public:
    enum class State { none, loading, loaded, failed };

    static GameImageLoader& shared();
    // A loader with its own disk cache folder (tests); an empty folder
    // turns the disk cache off.
    explicit GameImageLoader(const QString& diskCacheDir, QObject* parent = nullptr);
    ~GameImageLoader() override;

    // The picture when it is in memory; else starts its load (once) and
    // answers a null pixmap. A text that is no http(s) address fails at once.
    QPixmap pixmap(const QString& address);
    State state(const QString& address) const;
    // Forgets a failure so the next pixmap() asks again.
    void retry(const QString& address);
    // Empties the memory cache (the disk cache stays).
    void clearMemory();

    int requestsSent() const { return m_sent; }
    // Largest picture accepted, in bytes.
    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

  signals:
    // A load ended; ok false when it failed.
    void finished(const QString& address, bool ok);

  private:
    void start(const QString& address);
    void done(QNetworkReply* reply, const QString& address);

    QNetworkAccessManager* m_network;
    QCache<QString, QPixmap> m_memory;
    QSet<QString> m_loading;
    QSet<QString> m_failed;
    int m_sent = 0;
};

}  // namespace trimbly
