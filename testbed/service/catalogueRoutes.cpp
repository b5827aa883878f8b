// The catalogue's rows of the route table.
#include <QJsonDocument>
#include <QRegularExpression>

#include "testbed/service/catalogueWorld.h"
#include "testbed/service/testService.h"

namespace testService {
namespace {

// Every catalogue reply in JSON goes through here: a missing "ret" becomes 0, while a "ret" that
// the handler set itself is kept. The delay only travels in the reply; nothing waits here.
Reply json(QJsonObject object, int delayMs = 0) {
    if (!object.contains("ret")) {
        object.insert("ret", 0);
    }
    Reply reply{200, QJsonDocument(object).toJson(QJsonDocument::Compact)};
    reply.delayMs = delayMs;
    return reply;
}

// A query value that must be a decimal number; problems go to the log.
qint64 number(const HttpRequest& request, const char* key, Exchange& exchange) {
    // A missing or malformed value comes back as 0, which looks like a real number, so the caller
    // has to look at exchange.problems before it uses the result.
    const QString text = request.query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok) {
        exchange.problem(QStringLiteral("%1 is not a number: %2").arg(QLatin1String(key), text));
    }
    return value;
}

}  // namespace

// The handlers keep the address of world, not a copy, so it must outlive the route table; in
// return, delays, zones and failing pictures set later take effect on the next request. apiBase is
// also called per request, so the address need not be known when the routes are added.
void addCatalogueRoutes(std::vector<Route>& routes, const CatalogueWorld& world,
                        std::function<QString()> apiBase) {
    auto add = [&routes](const char* method, const char* path, Expect expect,
                         std::function<Reply(const HttpRequest&, Exchange&)> handler) {
        routes.push_back(
            Route{Host::Api, method, QString::fromLatin1(path), std::move(expect), std::move(handler)});
    };
    const CatalogueWorld* catalogue = &world;

    add("GET", "/api/common_bll/v1/game/mac_game_list/by_game_ids",
        Expect{BodyKind::None, {{"game_ids", ""}}},
        [catalogue, apiBase](const HttpRequest& request, Exchange& exchange) {
            const QString text = request.query.queryItemValue("game_ids", QUrl::FullyDecoded);
            // Accepts "1001" and "1001,1002"; refuses an empty text, "1001," and "1001, 1002".
            // Being static, the pattern is built once.
            static const QRegularExpression form(QStringLiteral("^[0-9]+(,[0-9]+)*$"));
            if (!form.match(text).hasMatch()) {
                exchange.problem("game_ids is not decimal ids joined by commas: " + text);
                return Reply{};
            }
            QList<qint64> ids;
            for (const QString& id : text.split(',')) {
                // Digits too many for 64 bits convert to 0, which matches no game because ids
                // start at 1001.
                ids.append(id.toLongLong());
            }
            return json({{"game_list", catalogue->byIds(ids, apiBase())}});
        });

    add("GET", "/api/common_bll/v2/client_advertisements",
        Expect{BodyKind::None,
               {{"client_type", "MAC"}, {"version", ""}, {"client_advertise_types", "PC_MAIN_OP"}}},
        [catalogue, apiBase](const HttpRequest&, Exchange&) {
            return json({{"data", catalogue->advertisements(apiBase())}});
        });

    add("GET", "/api/common_bll/v1/game/mac_tag_list", Expect{BodyKind::None, {{"client_type", "60"}}},
        [catalogue](const HttpRequest&, Exchange&) {
            return json({{"tag_info", catalogue->tags()}});
        });

    add("GET", "/api/common_bll/v1/mac_game_list",
        Expect{BodyKind::None, {{"page", ""}, {"limit", "20"}, {"client_type", "60"}, {"tag_id", ""}}},
        [catalogue, apiBase](const HttpRequest& request, Exchange& exchange) {
            // Both values are read before the check, so a request with two bad numbers logs both
            // problems.
            const qint64 page = number(request, "page", exchange);
            const qint64 tag = number(request, "tag_id", exchange);
            // Looks at the whole exchange, so a problem noted before this handler ran also stops
            // it here.
            if (!exchange.problems.isEmpty()) {
                return Reply{};
            }
            // The 20 has to stay equal to the "limit" that the Expect above asks for, because the
            // query's own limit is not read.
            return json({{"game_list", catalogue->page(tag, static_cast<int>(page), 20, apiBase())}},
                        catalogue->tagDelay(tag));
        });

    add("GET", "/api/common_bll/v1/game/mac_game_list/search/by_keyword",
        Expect{BodyKind::None, {{"keyword", "?"}}},
        [catalogue, apiBase](const HttpRequest& request, Exchange& exchange) {
            const QString keyword = request.query.queryItemValue("keyword", QUrl::FullyDecoded);
            // The size counts UTF-16 units: 40 pass, 41 are refused.
            if (keyword.size() > 40) {
                exchange.problem("keyword longer than the search box allows");
                return Reply{};
            }
            // search() trims the keyword but the delay is looked up by the text as sent: with a
            // delay set for "star", a request for " star" finds the same games and is not held
            // back.
            return json({{"game_list", catalogue->search(keyword, apiBase())}},
                        catalogue->searchDelay(keyword));
        });

    // Pictures: what a CDN answers, no API headers asked for.
    add("GET", "/testbed/picture/{id}", Expect{BodyKind::None, {}, false, false, false, false},
        [catalogue](const HttpRequest& request, Exchange&) {
            if (catalogue->picturesFail()) {
                return Reply{404, "not found", "text/plain"};
            }
            // Takes what follows the last slash, so /testbed/picture/9003 gives 9003. Text that is
            // no number gives 0 and still gets a picture, since picture() draws from the number
            // without looking up a game.
            const qint64 id = request.path.section('/', -1).toLongLong();
            // Advertisements (9000 and up) are wide banners, games portrait.
            const QByteArray png =
                id >= 9000 ? CatalogueWorld::picture(id, 960, 320) : CatalogueWorld::picture(id);
            return Reply{200, png, "image/png"};
        });
    add("GET", "/testbed/logo/{id}", Expect{BodyKind::None, {}, false, false, false, false},
        [catalogue](const HttpRequest& request, Exchange&) {
            // An empty array stands for both cases, pictures switched off and an id without a
            // game, so one check below answers 404 for either.
            const QByteArray png = catalogue->picturesFail()
                                       ? QByteArray()
                                       : catalogue->logo(request.path.section('/', -1).toLongLong());
            if (png.isEmpty()) {
                return Reply{404, "not found", "text/plain"};
            }
            return Reply{200, png, "image/png"};
        });
}

}  // namespace testService
