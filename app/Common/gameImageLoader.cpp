/*
 * Supplies pictures by address from memory, then disk, then the network. pixmap() answers at once,
 * with a null pixmap if the picture is not in memory, and starts a load; finished() tells when to
 * ask again. An address moves from m_loading to either the memory cache or m_failed, and those
 * sets keep repeated calls from starting a second load.
 */
#include "Common/gameImageLoader.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkCacheMetaData>
#include <QNetworkDiskCache>
#include <QStandardPaths>
#include <QUrl>
#include <memory>

#include "services/net/networkManager.h"

namespace trimbly {
namespace {

// Memory cache cost in KiB of decoded pixels: about 48 MiB of pictures (the
// disk cache answers the rest without the network).
constexpr int kMemoryKiB = 48 * 1024;
constexpr qint64 kDiskBytes = 200LL * 1024 * 1024;
// A picture is never decoded larger than this on either side.
constexpr int kMaxSide = 2048;

// The size is read before any pixels are decoded, so a large picture is scaled while reading: 4096
// x 1024 becomes 2048 x 512. Data whose size can't be read yields a null image, which callers
// treat as a failure.
QImage decode(const QByteArray& bytes) {
    QByteArray data = bytes;
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid()) {
        return {};
    }
    if (size.width() > kMaxSide || size.height() > kMaxSide) {
        reader.setScaledSize(size.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio));
    }
    return reader.read();
}

}  // namespace

QString GameImageLoader::defaultDiskCacheDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Trimbly/pictures";
}

GameImageLoader::GameImageLoader(NetworkManager& network, const QString& diskCacheDir, QObject* parent)
    : QObject(parent), m_network(network), m_memory(kMemoryKiB) {
    if (!diskCacheDir.isEmpty()) {
        m_disk = new QNetworkDiskCache(this);
        m_disk->setCacheDirectory(diskCacheDir);
        m_disk->setMaximumCacheSize(kDiskBytes);
    }
}

GameImageLoader::~GameImageLoader() = default;

QPixmap GameImageLoader::pixmap(const QString& address) {
    if (address.isEmpty()) {
        return {};
    }
    if (QPixmap* cached = m_memory.object(address)) {
        // Returned by value because the cache owns the object and may delete it on a later insert.
        return *cached;
    }
    if (!m_loading.contains(address) && !m_failed.contains(address)) {
        start(address);
    }
    return {};
}

GameImageLoader::State GameImageLoader::state(const QString& address) const {
    if (m_memory.contains(address)) {
        return State::loaded;
    }
    if (m_loading.contains(address)) {
        return State::loading;
    }
    return m_failed.contains(address) ? State::failed : State::none;
}

void GameImageLoader::retry(const QString& address) {
    // Starts nothing itself: the next pixmap() call for the address does.
    m_failed.remove(address);
}

void GameImageLoader::clearMemory() {
    m_memory.clear();
}

void GameImageLoader::start(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "https" && scheme != "http")) {
        m_failed.insert(address);
        // Queued so that finished() is never emitted from inside the pixmap() call that led here.
        QMetaObject::invokeMethod(
            this, [this, address] { emit finished(address, false); }, Qt::QueuedConnection);
        return;
    }
    // Marked before the queued load runs, so further pixmap() calls in the meantime don't queue
    // another.
    m_loading.insert(address);
    // The disk cache and the network both answer on a later turn of the loop.
    QMetaObject::invokeMethod(
        this, [this, address] { load(address); }, Qt::QueuedConnection);
}

void GameImageLoader::load(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (m_disk != nullptr) {
        // The cache's data() hands ownership of the device to the caller.
        const std::unique_ptr<QIODevice> stored(m_disk->data(url));
        if (stored) {
            fetched(address, stored->readAll(), false);
            return;
        }
    }
    ++m_sent;
    m_network.fetchResource(this, url, kMaxBytes, [this, address](const NetworkManager::Transfer& outcome) {
        if (!outcome.gotReply || outcome.status < 200 || outcome.status > 299) {
            fail(address);
            return;
        }
        fetched(address, outcome.body, true);
    });
}

void GameImageLoader::fetched(const QString& address, const QByteArray& bytes, bool fromNetwork) {
    QImage image = decode(bytes);
    if (image.isNull()) {
        // Without the removal, each retry would read the same bad file again.
        if (!fromNetwork && m_disk != nullptr) {
            m_disk->remove(QUrl(address));  // a damaged file: ask the network next time
        }
        fail(address);
        return;
    }
    if (fromNetwork && m_disk != nullptr) {
        QNetworkCacheMetaData meta;
        meta.setUrl(QUrl(address));
        meta.setSaveToDisk(true);
        // prepare() returns null when the cache won't take the entry; the picture is then still
        // shown from memory. insert() takes the device back.
        if (QIODevice* file = m_disk->prepare(meta)) {
            file->write(bytes);
            m_disk->insert(file);
        }
    }
    m_loading.remove(address);
    auto* pixmap = new QPixmap(QPixmap::fromImage(std::move(image)));
    // Four bytes per pixel: 1920 x 1080 costs 8100 KiB, so six such pictures fit in 49152. The
    // minimum of 1 keeps tiny pictures from counting as free.
    const qint64 kib =
        std::max<qint64>(1, static_cast<qint64>(pixmap->width()) * pixmap->height() * 4 / 1024);
    // The cache owns the pixmap from here on. It is stored before the signal so that a listener
    // calling pixmap() gets it.
    m_memory.insert(address, pixmap, static_cast<qsizetype>(kib));
    emit finished(address, true);
}

void GameImageLoader::fail(const QString& address) {
    m_loading.remove(address);
    // Stays failed until retry(), so repeated paints don't repeat a failing request.
    m_failed.insert(address);
    emit finished(address, false);
}

}  // namespace trimbly
