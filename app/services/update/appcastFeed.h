#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// One release in the service's appcast feed (RSS 2.0 with the usual update
// attributes on the enclosure).
struct AppcastItem {
    QString title;
    QString version;  // the enclosure's version attribute, else the title
    QString notes;    // the item's description, as plain text
    QString downloadAddress;
    QString publishedDate;
};

// Reads the feed's items; a document that is not a well-formed feed gives
// none and says why in error. Nothing in the feed is ever run or installed:
// the app only shows it and opens the download address in the browser.
class AppcastFeed {
  public:
    static std::optional<QList<AppcastItem>> parse(const QByteArray& xml, QString* error = nullptr);
    // The item with the highest version, or none for an empty list.
    static std::optional<AppcastItem> newest(const QList<AppcastItem>& items);
};
