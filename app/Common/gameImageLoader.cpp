#include "Common/gameImageLoader.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>

#include "services/net/networkManager.h"

namespace trimbly {
namespace {

// Memory cache cost in KiB of decoded pixels: about 48 MiB of pictures (the
// disk cache answers the rest without the network).
constexpr int kMemoryKiB = 48 * 1024;
constexpr qint64 kDiskBytes = 200LL * 1024 * 1024;
// A picture is never decoded larger than this on either side.
constexpr int kMaxSide = 2048;

}  // namespace

GameImageLoader& GameImageLoader::shared() {
    static GameImageLoader* loader = new GameImageLoader(
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Trimbly/pictures");
    return *loader;
}

GameImageLoader::GameImageLoader(const QString& diskCacheDir, QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_memory(kMemoryKiB) {
    if (!diskCacheDir.isEmpty()) {
        auto* cache = new QNetworkDiskCache(m_network);
        cache->setCacheDirectory(diskCacheDir);
        cache->setMaximumCacheSize(kDiskBytes);
        m_network->setCache(cache);
    }
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

GameImageLoader::~GameImageLoader() = default;

QPixmap GameImageLoader::pixmap(const QString& address) {
    if (address.isEmpty()) {
        return {};
    }
    if (QPixmap* cached = m_memory.object(address)) {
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
        QMetaObject::invokeMethod(
            this, [this, address] { emit finished(address, false); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(url);
    request.setSslConfiguration(NetworkManager::shared().sslConfiguration());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setTransferTimeout(20000);
    m_loading.insert(address);
    ++m_sent;
    QNetworkReply* reply = m_network->get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxBytes) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, address] { done(reply, address); });
}

void GameImageLoader::done(QNetworkReply* reply, const QString& address) {
    reply->deleteLater();
    m_loading.remove(address);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QImage image;
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
        QByteArray bytes = reply->readAll();
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        if (size.isValid() && (size.width() > kMaxSide || size.height() > kMaxSide)) {
            reader.setScaledSize(size.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio));
        }
        if (size.isValid()) {
            image = reader.read();
        }
    }
    if (image.isNull()) {
        m_failed.insert(address);
        emit finished(address, false);
        return;
    }
    auto* pixmap = new QPixmap(QPixmap::fromImage(std::move(image)));
    const qint64 kib =
        std::max<qint64>(1, static_cast<qint64>(pixmap->width()) * pixmap->height() * 4 / 1024);
    m_memory.insert(address, pixmap, static_cast<qsizetype>(kib));
    emit finished(address, true);
}

}  // namespace trimbly
