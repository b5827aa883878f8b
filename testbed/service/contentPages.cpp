/*
 * Draws small numbered pictures and serves them as PNG. The route handlers call contentPicture()
 * for each request, so a picture drawn directly with the same kind and number shows what the
 * service sends. Nothing is stored between requests.
 */
#include "testbed/service/contentPages.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>

namespace testService {

QImage contentPicture(const QString& kind, int number) {
    // Any kind other than "banner" gets the 32 by 32 picture.
    const bool banner = kind == QLatin1String("banner");
    QImage image(banner ? QSize(640, 248) : QSize(32, 32), QImage::Format_RGB32);
    static const QColor hues[] = {QColor(0x2b, 0x5c, 0xd8), QColor(0xd8, 0x6a, 0x2b),
                                  QColor(0x2b, 0xb0, 0x7a), QColor(0x8e, 0x3b, 0xd1)};
    // The remainder of a negative number is negative in C++, so 4 is added and the remainder taken
    // again: -1 gives -1, then 3, a valid index.
    const QColor base = hues[(number % 4 + 4) % 4];
    QPainter p(&image);
    QLinearGradient gradient(0, 0, image.width(), image.height());
    gradient.setColorAt(0, base.darker(160));
    gradient.setColorAt(1, base.lighter(130));
    p.fillRect(image.rect(), gradient);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    if (banner) {
        // A few shapes, so that a test and a person see which banner is shown.
        for (int i = 0; i <= number % 4; ++i) {
            p.drawEllipse(QPointF(120 + i * 110, 124), 40, 40);
        }
    } else {
        p.drawEllipse(QPointF(16, 16), 9, 9);
    }
    return image;
}

void addContentRoutes(std::vector<Route>& routes) {
    auto add = [&routes](const char* path, Expect expect,
                         std::function<Reply(const HttpRequest&, Exchange&)> handler) {
        routes.push_back(
            Route{Host::Api, "GET", QString::fromLatin1(path), std::move(expect), std::move(handler)});
    };

    // Pictures are fetched by the image loader, not the API client: no
    // User-Agent or language of the app's is asked for.
    Expect picture{BodyKind::None, {}, true, false, false, false};
    for (const char* kind : {"banner", "news"}) {
        const QString prefix = QStringLiteral("/testbed/pictures/%1/").arg(QLatin1String(kind));
        // The temporary Latin-1 text lives until the end of this call, and add() copies it into a
        // QString before that.
        add(QStringLiteral("/testbed/pictures/%1/{id}").arg(QLatin1String(kind)).toLatin1().constData(),
            picture, [kind, prefix](const HttpRequest& request, Exchange&) {
                // /testbed/pictures/news/3 leaves "3" after the prefix; text that is no number
                // becomes 0 and still gets a picture.
                const int number = request.path.mid(prefix.size()).toInt();
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                contentPicture(QLatin1String(kind), number).save(&buffer, "PNG");
                return Reply{200, png, "image/png"};
            });
    }
}

}  // namespace testService
