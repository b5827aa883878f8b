#include "testbed/service/contentPages.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLinearGradient>
#include <QPainter>

namespace testService {

namespace {

Reply listReply(const QJsonArray& list) {
    return Reply{200, QJsonDocument(QJsonObject{{"ret", 0}, {"list", list}}).toJson(QJsonDocument::Compact)};
}

qint64 gameOf(const HttpRequest& request) {
    return request.query.queryItemValue("game_id").toLongLong();
}

// The redirect forms the lists carry, one of each: an outside page, the link
// form naming the outside browser, an in-app page and none.
struct Redirect {
    const char* way;
    const char* content;
};
constexpr Redirect kRedirects[] = {
    {"EXTERNAL_WEB", "https://127.0.0.1/testbed/outside/1"},
    {"LINK", "jump=external_browser&url=https://127.0.0.1/testbed/outside/2"},
    {"INTERNAL_WEB", "https://127.0.0.1/testbed/inside/3"},
    {"NO_REDIRECT", ""},
};

const char* const kBannerNames[] = {"Season of Storms", "Double XP Weekend", "New Zone: Frankfurt",
                                    "Spring Tournament"};
const char* const kNoticeTitles[] = {
    "Scheduled maintenance of the Asia nodes on Saturday from 02:00 to 04:00; acceleration may drop briefly.",
    "New relay nodes in Frankfurt and Warsaw cut delay for players in central Europe.",
    "Our support desk answers within a day: write to us from the about page."};
const char* const kNewsNames[] = {"Patch 4.2 notes: ranked queue changes and a new map",
                                  "Server merge on the EU West realm this Thursday",
                                  "Community cup sign-ups open now, finals streamed live next month",
                                  "Anti-cheat update rolled out to every region"};

}  // namespace

QImage contentPicture(const QString& kind, int number) {
    const bool banner = kind == QLatin1String("banner");
    QImage image(banner ? QSize(640, 248) : QSize(32, 32), QImage::Format_RGB32);
    static const QColor hues[] = {QColor(0x2b, 0x5c, 0xd8), QColor(0xd8, 0x6a, 0x2b),
                                  QColor(0x2b, 0xb0, 0x7a), QColor(0x8e, 0x3b, 0xd1)};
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

void addContentRoutes(const Service& service, std::vector<Route>& routes) {
    const Expect listQuery{BodyKind::None, {{"game_id", ""}, {"client_type", "MAC"}}};
    auto add = [&routes](const char* path, Expect expect,
                         std::function<Reply(const HttpRequest&, Exchange&)> handler) {
        routes.push_back(
            Route{Host::Api, "GET", QString::fromLatin1(path), std::move(expect), std::move(handler)});
    };
    const Service* svc = &service;

    add("/api/common_bll/v1/operate/banners", listQuery, [svc](const HttpRequest& request, Exchange&) {
        QJsonArray list;
        for (int i = 0; i < 4; ++i) {
            list.append(
                QJsonObject{{"id", 100 + i},
                            {"game_id", gameOf(request)},
                            {"index", i},
                            {"name", kBannerNames[i]},
                            {"image", svc->apiBase() + "/testbed/pictures/banner/" + QString::number(i)},
                            {"create_at", "2026-12-01 10:00:00"},
                            {"jump_way", ""},
                            {"jump_content", ""},
                            {"redirect_way", kRedirects[i].way},
                            {"redirect_content", kRedirects[i].content}});
        }
        return listReply(list);
    });

    add("/api/common_bll/v1/operate/notices", listQuery, [](const HttpRequest&, Exchange&) {
        QJsonArray list;
        for (int i = 0; i < 3; ++i) {
            list.append(QJsonObject{{"notice_id", 200 + i},
                                    {"notice_title", kNoticeTitles[i]},
                                    {"notice_type", 1},
                                    {"notice_client_type", 60},
                                    {"notice_begin_time", QString("2026-12-%1 08:00:00").arg(10 + i)},
                                    {"notice_end_time", "2027-01-31 23:59:59"},
                                    {"notify_app_type", "MAC"},
                                    {"prior", i},
                                    {"after_acct", 0},
                                    {"jump_way", ""},
                                    {"redirect_type", 0},
                                    {"redirect_url", ""},
                                    {"redirect_way", kRedirects[i].way},
                                    {"redirect_content", kRedirects[i].content}});
        }
        return listReply(list);
    });

    add("/api/common_bll/v1/operate/news", listQuery, [svc](const HttpRequest& request, Exchange&) {
        QJsonArray list;
        for (int i = 0; i < 4; ++i) {
            // The last item names no picture: its row shows the app's own icon.
            const QString image =
                i == 3 ? QString() : svc->apiBase() + "/testbed/pictures/news/" + QString::number(i);
            list.append(QJsonObject{{"game_id", gameOf(request)},
                                    {"name", kNewsNames[i]},
                                    {"title", QString("title %1").arg(i)},
                                    {"subtitle", ""},
                                    {"image", image},
                                    {"operation_position_id", 7},
                                    {"sort_number", i},
                                    {"create_at", "2026-12-02 09:00:00"},
                                    {"jump_way", ""},
                                    {"jump_content", ""},
                                    {"redirect_way", kRedirects[i].way},
                                    {"redirect_content", kRedirects[i].content}});
        }
        return listReply(list);
    });

    // Pictures are fetched by the image loader, not the API client: no
    // User-Agent or language of the app's is asked for.
    Expect picture{BodyKind::None, {}, true, false, false, false};
    for (const char* kind : {"banner", "news"}) {
        const QString prefix = QStringLiteral("/testbed/pictures/%1/").arg(QLatin1String(kind));
        add(QStringLiteral("/testbed/pictures/%1/{id}").arg(QLatin1String(kind)).toLatin1().constData(),
            picture, [kind, prefix](const HttpRequest& request, Exchange&) {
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
