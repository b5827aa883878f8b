#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// A game's "custom_config": the engine's game configuration, handed on
// unchanged in the start configuration, and the compulsory-tunnel setting.
class AccDetailExconfig {
  public:
    AccDetailExconfig() = default;
    explicit AccDetailExconfig(const QJsonValue& json);

    // The "zvproxy_game_config" object as it came; empty for anything else.
    QJsonObject zvproxyGameConfig;
    // Only a JSON string counts; numbers and booleans are not converted.
    std::optional<QString> compulsory_vpn;
};

// The reply of a game's acceleration-detail request.
class ZVAccDetailInfo {
  public:
    ZVAccDetailInfo() = default;
    explicit ZVAccDetailInfo(const QJsonValue& json);

    qint64 game_id = 0;
    QString split_flow_flag;
    AccDetailExconfig exconfig;
};
