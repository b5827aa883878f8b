#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class AccDetailZone_extra_infoServer_info {
  public:
    AccDetailZone_extra_infoServer_info() = default;
    explicit AccDetailZone_extra_infoServer_info(const QJsonValue& json);
    QJsonObject toJSON() const;

    QString serverfirewall;
    QString servername;

    bool operator==(const AccDetailZone_extra_infoServer_info&) const = default;
};

// The game's extra information about one of its zones.
class AccDetailZone_extra_info {
  public:
    AccDetailZone_extra_info() = default;
    explicit AccDetailZone_extra_info(const QJsonValue& json);
    QJsonObject toJSON() const;

    qint64 acct_id = 0;
    qint64 multilink = 0;
    QStringList ping_ip_list;
    AccDetailZone_extra_infoServer_info server_info;
    QString split_flow_flag;
    QString time_zone;
    QString zone_flag;

    bool operator==(const AccDetailZone_extra_info&) const = default;
};

// A zone of a game; a first-level zone may hold second-level zones.
class GameZoneInfo {
  public:
    GameZoneInfo() = default;
    // Children are read to any depth; each child's firstName is its parent's name.
    explicit GameZoneInfo(const QJsonValue& json);
    QJsonObject toJSON() const;

    // The zone an acceleration uses: the second-level zone at
    // selectSecondIndex when that lies inside the list, else this zone.
    const GameZoneInfo& selectedZone() const;
    GameZoneInfo& selectedZone();

    qint64 acct_id = 0;
    qint64 first_zone_id = 0;
    qint64 second_zone_id = 0;
    qint64 is_hot = 0;
    QString name;
    QList<GameZoneInfo> second_zone;
    QString firstName;
    qint64 multilink = 0;
    bool unfold = false;
    qint64 selectSecondIndex = 0;
    QString zoneFlag;

    bool operator==(const GameZoneInfo& other) const;
};

// A game with its zones.
class ZVGameInfo {
  public:
    ZVGameInfo() = default;
    // Reads "zone_extra_info" and "zone_info", then copies each zone's flag and
    // multi-link mark from the first extra entry with its acct_id (for a zone
    // with second-level zones, into each of those instead).
    explicit ZVGameInfo(const QJsonValue& json);
    QJsonObject toJSON() const;

    qint64 game_id = 0;
    QString game_image_url;
    QString name;
    qint64 need_risk_control_limit = 0;
    QString online_time;
    QString plat_type;
    qint64 support_exclusive = 0;
    QString support_flag;
    QList<AccDetailZone_extra_info> zone_extra_info;
    QList<GameZoneInfo> zone_info;
    QString logo_image_url;
    QString background_image_url;
    QString app_name;
    // The main colour of the game's image as ARGB, once computed
    // (applyImageMainColor in Common/gameImageColor.h); never in JSON.
    std::optional<quint32> imageMainColor;
    // Set by the my-games store, never read from JSON.
    bool liked = false;
    qint64 dbSortIndex = 0;

    bool operator==(const ZVGameInfo&) const = default;
};
