/*
 * Turns the XML of an update feed into a list of releases and picks the highest version from it.
 * The parser walks the document once, filling a pending item that exists between an item's start
 * and end tags, and appends it at the end tag. Choosing among the results is a separate step that
 * relies on the shared version comparison.
 */
#include "services/update/appcastFeed.h"

#include <QXmlStreamReader>

#include "services/update/appVersionInfo.h"

namespace {

// The version attributes an enclosure may carry, first found wins.
QString enclosureVersion(const QXmlStreamAttributes& attributes) {
    // The names form the outer loop, so their order decides and not the order in the XML:
    // version="120" shortVersionString="1.4.2" gives 1.4.2. Attribute names are compared without
    // their namespace prefix.
    for (const char* name : {"shortVersionString", "version"}) {
        for (const QXmlStreamAttribute& attribute : attributes) {
            if (attribute.name() == QLatin1String(name) && !attribute.value().isEmpty()) {
                return attribute.value().toString();
            }
        }
    }
    return {};
}

}  // namespace

std::optional<QList<AppcastItem>> AppcastFeed::parse(const QByteArray& xml, QString* error) {
    QXmlStreamReader reader(xml);
    QList<AppcastItem> items;
    bool sawChannel = false;
    std::optional<AppcastItem> item;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            if (name == QLatin1String("channel")) {
                sawChannel = true;
            } else if (name == QLatin1String("item")) {
                // Until this is set, a title or description belongs to the channel itself and is
                // skipped.
                item = AppcastItem{};
            } else if (item && name == QLatin1String("title")) {
                item->title = reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            } else if (item && name == QLatin1String("description")) {
                item->notes = reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            } else if (item && name == QLatin1String("pubDate")) {
                item->publishedDate = reader.readElementText().trimmed();
            } else if (item && name == QLatin1String("shortVersionString")) {
                item->version = reader.readElementText().trimmed();
            } else if (item && name == QLatin1String("enclosure")) {
                const QXmlStreamAttributes attributes = reader.attributes();
                item->downloadAddress = attributes.value(QLatin1String("url")).toString().trimmed();
                // A non-empty shortVersionString element wins over the attributes on either side
                // of the enclosure: read earlier it blocks this branch, read later it overwrites
                // the result.
                if (item->version.isEmpty()) {
                    item->version = enclosureVersion(attributes);
                }
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && item) {
            if (item->version.isEmpty()) {
                item->version = item->title;
            }
            items.append(*item);
            item.reset();
        }
    }
    // A syntax error also ends the loop, so items gathered before it are discarded here. A valid
    // channel without items passes both checks and gives an empty list, not nullopt.
    if (reader.hasError()) {
        if (error) {
            *error = QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString());
        }
        return std::nullopt;
    }
    if (!sawChannel) {
        if (error) {
            *error = QStringLiteral("no feed channel");
        }
        return std::nullopt;
    }
    return items;
}

std::optional<AppcastItem> AppcastFeed::newest(const QList<AppcastItem>& items) {
    std::optional<AppcastItem> best;
    for (const AppcastItem& item : items) {
        // Of two equal versions the earlier item stays. Parts compare as numbers, so 1.10.0
        // replaces 1.9.0.
        if (!best || isNewerVersion(item.version, best->version)) {
            best = item;
        }
    }
    return best;
}
