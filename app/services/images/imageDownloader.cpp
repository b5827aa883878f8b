/*
 * Fetches images by address and keeps successful replies in memory under the trimmed address. A
 * load is answered from that cache, refused by the address check, or sent through the shared
 * network session. The callback always comes after load() has returned, gets empty bytes on
 * failure, and is dropped if its context object is gone.
 */
#include "services/images/imageDownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "services/links/safeAddress.h"
#include "services/net/networkManager.h"

namespace {
// 4 << 20 is 4,194,304 bytes; a reply of exactly that size still passes.
constexpr qint64 kLimitBytes = 4 << 20;

}  // namespace

ImageDownloader& ImageDownloader::shared() {
    static ImageDownloader* instance = new ImageDownloader();
    return *instance;
}

void ImageDownloader::load(const QString& address, QObject* context,
                           std::function<void(const QByteArray&)> done) {
    const QUrl url(address.trimmed());
    const QPointer<QObject> guard(context);
    const auto finish = [guard, done](const QByteArray& bytes) {
        if (guard && done) {
            done(bytes);
        }
    };
    if (const auto it = m_cache.constFind(url.toString()); it != m_cache.constEnd()) {
        QTimer::singleShot(0, context, [finish, bytes = it.value()] { finish(bytes); });
        return;
    }
    if (!isOpenableAddress(url)) {
        QTimer::singleShot(0, context, [finish] { finish({}); });
        return;
    }
    NetworkManager& network = NetworkManager::shared();
    QNetworkRequest request(url);
    request.setSslConfiguration(network.sslConfiguration());
    request.setTransferTimeout(network.requestTimeoutMs());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = network.session().get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kLimitBytes) {
            // Aborting makes the reply finish with an error, so the handler below reports the
            // failure.
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, key = url.toString(), finish] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A reply without an HTTP status reads as 0 and fails too. Failures are not cached, so a
        // later load tries again.
        if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
            finish({});
            return;
        }
        const QByteArray bytes = reply->readAll();
        m_cache.insert(key, bytes);
        finish(bytes);
    });
}
