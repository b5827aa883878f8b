/*
 * Builds a game catalogue by fixed arithmetic on an index, so the same number of games gives the
 * same ids, names and tags on each run. The constructor fills m_games, and the lookups walk that
 * list in order, which makes paging and search results repeatable. The JSON of a game is made in
 * one place, game(), which the list methods call for each hit; the base they pass on becomes the
 * front of the picture addresses. Pictures and logos are drawn when asked for, with colours worked
 * out from the id.
 */
#include "testbed/service/catalogueWorld.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace testService {
namespace {

struct Tag {
    qint64 id;
    int type;
    const char* name;
};

// Ordinary tags (type 0), platform tags (type 1) and one of a type the app
// ignores.
const Tag kTags[] = {
    {1, 0, "Popular"},
    {2, 0, "Shooter"},
    {3, 0, "MOBA"},
    {4, 0, "Racing"},
    {5, 0, "Strategy and Tactics"},
    {6, 0, "Free"},
    {101, 1, "Steam"},
    {102, 1, "Epic Games"},
    {103, 1, "Battle.net"},
    {104, 1, "EA app"},
    {105, 1, "Ubisoft Connect"},
    {106, 1, "GOG Galaxy"},
    {107, 1, "Xbox"},
    {7, 0, "Coming soon"},
    {900, 7, "Internal"},
};

// The constructor indexes these two arrays with the literals 12 and 10, so a change to either list
// needs the same change there. Together they give 120 different names.
const char* const kFirst[] = {"Star",   "Iron",   "Shadow",  "Crystal", "Storm", "Neon",
                              "Silent", "Frozen", "Crimson", "Golden",  "Wild",  "Lost"};
const char* const kSecond[] = {"Legends", "Racers", "Frontier", "Arena",    "Tactics",
                               "Odyssey", "Siege",  "Drift",    "Kingdoms", "Squad"};

QByteArray pngOf(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

}  // namespace

CatalogueWorld::CatalogueWorld(int games) {
    for (int i = 0; i < games; ++i) {
        Game game;
        game.id = 1001 + i;
        // The first word changes fastest: index 0 is "Star Legends", 11 is "Lost Legends" and 12
        // is "Star Racers".
        game.name =
            QStringLiteral("%1 %2").arg(QLatin1String(kFirst[i % 12]), QLatin1String(kSecond[(i / 12) % 10]));
        // The word pairs start again at index 120, so a number keeps the names apart: 120 becomes
        // "Star Legends 2" and 240 would become "Star Legends 3".
        if (i >= 120) {
            game.name += QStringLiteral(" %1").arg(i / 120 + 1);
        }
        // Each game gets tag 1, one of 2 to 6 and one of 101 to 107, so tags 7 and 900 have no
        // games and their pages are empty. Index 0 gets 1, 2, 101 and then 6. Index 9 gets 1, 6,
        // 103 and 6 again, which does no harm because page() only asks whether the list contains a
        // tag.
        game.tags = {1, 2 + i % 5, 101 + i % 7};
        if (i % 3 == 0) {
            game.tags.append(6);
        }
        m_games.append(game);
    }
}

QList<qint64> CatalogueWorld::ids() const {
    QList<qint64> out;
    for (const Game& game : m_games) {
        out.append(game.id);
    }
    return out;
}

QJsonObject CatalogueWorld::game(qint64 id, const QString& base) const {
    for (const Game& game : m_games) {
        if (game.id != id) {
            continue;
        }
        const QString picture = base + "/testbed/picture/" + QString::number(id);
        // One stored pair feeds both zone fields, so zones set for a game replace the Europe zone
        // and the empty extra list together. An empty array set there stays empty and does not
        // bring the default back.
        const auto zones = m_zones.constFind(id);
        return QJsonObject{
            {"id", id},
            {"name", game.name},
            {"game_image_url", picture},
            {"logo_image_url", base + "/testbed/logo/" + QString::number(id)},
            {"background_image_url", picture},
            {"plat_type", "pc"},
            {"online_time", "2026-01-01 00:00:00"},
            {"support_flag", "1"},
            {"zone_info",
             zones != m_zones.constEnd()
                 ? zones->first
                 : QJsonArray{QJsonObject{{"acct_id", id * 10}, {"first_zone_id", 1}, {"name", "Europe"}}}},
            {"zone_extra_info", zones != m_zones.constEnd() ? zones->second : QJsonArray{}}};
    }
    return {};
}

QJsonArray CatalogueWorld::tags() const {
    QJsonArray out;
    for (const Tag& tag : kTags) {
        out.append(QJsonObject{{"tag_id", tag.id},
                               {"tag_type", tag.type},
                               {"tag_name", QString::fromUtf8(tag.name)},
                               {"tag_icon", QString()},
                               {"sort_type", tag.id % 2 == 0}});
    }
    return out;
}

QJsonArray CatalogueWorld::page(qint64 tagId, int page, int limit, const QString& base) const {
    QJsonArray out;
    if (page < 1 || limit < 1) {
        return out;
    }
    // Widened before the multiplication, so that a very large page number does not overflow an
    // int. Page 3 with a limit of 20 skips 40.
    const qsizetype skip = static_cast<qsizetype>(page - 1) * limit;
    qsizetype seen = 0;
    for (const Game& game : m_games) {
        if (!game.tags.contains(tagId)) {
            continue;
        }
        // Only games with the tag are counted, and the comparison uses the count before this game:
        // with skip 20, the first 20 matches are passed over and the 21st is the first one
        // returned.
        if (seen++ < skip) {
            continue;
        }
        // this-> is needed because the loop variable hides the method of the same name.
        out.append(this->game(game.id, base));
        if (out.size() >= limit) {
            break;
        }
    }
    return out;
}

QJsonArray CatalogueWorld::search(const QString& keyword, const QString& base) const {
    QJsonArray out;
    const QString wanted = keyword.trimmed();
    for (const Game& game : m_games) {
        // A blank keyword finds nothing; without this test it would match every game, as any text
        // contains the empty string.
        if (!wanted.isEmpty() && game.name.contains(wanted, Qt::CaseInsensitive)) {
            out.append(this->game(game.id, base));
            if (out.size() >= 60) {
                break;
            }
        }
    }
    return out;
}

QJsonArray CatalogueWorld::byIds(const QList<qint64>& ids, const QString& base) const {
    QJsonArray out;
    // Walking the catalogue instead of the ids means that an id asked for twice yields its game
    // once, and an unknown id yields nothing.
    for (const Game& game : m_games) {
        if (ids.contains(game.id)) {
            out.append(this->game(game.id, base));
        }
    }
    return out;
}

QJsonArray CatalogueWorld::advertisements(const QString& base) const {
    // Seven entries (the app shows five); redirects of every kind the app
    // must tell apart: https, plain http, a local file and no address.
    const char* const redirects[] = {"https://www.example.test/spring-sale",
                                     "http://www.example.test/plain",
                                     "file:///etc/passwd",
                                     "",
                                     "https://news.example.test/patch",
                                     "https://www.example.test/six",
                                     "https://www.example.test/seven"};
    QJsonArray list;
    // The 7 must match the length of redirects. Ids run from 500 to 506 and priorities fall from
    // 10 to 4. The picture ids 9001 to 9007 lie in the range that the picture route draws as wide
    // banners.
    for (int i = 0; i < 7; ++i) {
        list.append(QJsonObject{{"id", 500 + i},
                                {"adv_title", QStringLiteral("Advertisement %1").arg(i + 1)},
                                {"adv_priority", 10 - i},
                                {"adv_type", "PC_MAIN_OP"},
                                {"client_type", "MAC"},
                                {"resource_uri", base + "/testbed/picture/" + QString::number(9001 + i)},
                                {"redirect_url", QString::fromUtf8(redirects[i])},
                                {"redirect_type", 1},
                                {"status", 1}});
    }
    return QJsonArray{QJsonObject{{"client_advertise_type", "PC_MAIN_OP"}, {"list", list}}};
}

QByteArray CatalogueWorld::picture(qint64 id, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // The hue moves 37 degrees per id, so neighbours look different: 1001 gives 37037 % 360 = 317
    // and 1002 gives 354. As 37 and 360 share no factor, a hue returns only after 360 ids. The
    // lower colour sits 90 degrees further on, wrapped the same way.
    const QColor top = QColor::fromHsv(static_cast<int>((id * 37) % 360), 150, 200);
    const QColor bottom = QColor::fromHsv(static_cast<int>((id * 37 + 90) % 360), 170, 90);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(QColor(255, 255, 255, 90));
    painter.setBrush(QColor(255, 255, 255, 40));
    painter.drawEllipse(QPoint(width / 2, height / 3), width / 4, width / 4);
    // Ends the painting before the image is encoded, so the PNG holds everything drawn.
    painter.end();
    return pngOf(image);
}

QByteArray CatalogueWorld::logo(qint64 id) const {
    const auto game =
        std::find_if(m_games.begin(), m_games.end(), [id](const Game& g) { return g.id == id; });
    if (game == m_games.end()) {
        return {};
    }
    // Two lines of capitals, the first word large: the look of a game's mark.
    const QStringList words = game->name.toUpper().split(' ', Qt::SkipEmptyParts);
    // value(0) gives an empty string if the name has no words, where an index would be out of
    // range. "Star Legends 2" splits into "STAR" and "LEGENDS 2".
    const QString first = words.value(0);
    const QString rest = words.mid(1).join(' ');
    QImage image(360, 135, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so the clear ground has to be filled in before drawing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont big;
    big.setBold(true);
    big.setPixelSize(58);
    big.setLetterSpacing(QFont::PercentageSpacing, 104);
    // Copied after setBold(), so the second line is bold too; only size and spacing differ.
    QFont small = big;
    small.setPixelSize(30);
    small.setLetterSpacing(QFont::PercentageSpacing, 130);
    const QColor tint = QColor::fromHsv(static_cast<int>((id * 37 + 40) % 360), 60, 255);
    // Two passes over the same text: first a half-clear black shadow 3 pixels lower, then the
    // words themselves. The invalid QColor() in the second pair means "use each line's own
    // colour", white for the first and the tint for the rest. In the other order the shadow would
    // lie over the words.
    for (const auto& [offset, colour] :
         {std::pair{QPoint(0, 3), QColor(0, 0, 0, 120)}, std::pair{QPoint(), QColor()}}) {
        painter.setFont(big);
        painter.setPen(colour.isValid() ? colour : QColor(Qt::white));
        painter.drawText(QRect(QPoint(0, 4) + offset, QSize(360, 70)), Qt::AlignHCenter | Qt::AlignBottom,
                         first);
        painter.setFont(small);
        painter.setPen(colour.isValid() ? colour : tint);
        painter.drawText(QRect(QPoint(0, 78) + offset, QSize(360, 50)), Qt::AlignHCenter | Qt::AlignTop,
                         rest);
    }
    painter.end();
    return pngOf(image);
}

}  // namespace testService
