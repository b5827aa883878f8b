#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

#include "services/models/zvAccDetailInfo.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

// The pieces of the two documents an acceleration hands the helper daemon:
// the start configuration (game, client block, server, custom profile, the
// line entries of a multi-link zone) and the divert configuration (the
// decrypted split-flow rules and the dedicated-line block). Every number is
// written as a JSON integer and every text as a string. Stateless; any thread.
class AccConfigBuilder {
  public:
    // What the client block needs of the member and the machine.
    struct ClientIdentity {
        QString username;                 // "" when nobody is signed in
        std::optional<QString> password;  // left out when unknown
        QString sn;
        QString appVersion;
    };

    // One line of a multi-link zone: the document's entry, whether it passed
    // the port checks, and the report that goes to the acceleration reports.
    struct LineEntry {
        QJsonObject entry;
        bool passed = false;
        QJsonObject report;
    };

    // The lines of one area.
    struct LineSet {
        bool passed = false;
        QJsonArray entries;
        QJsonArray reports;
        qint64 delay = 0;
    };

    // A number in 1..1000 drawn from the system's random generator.
    static qint64 makeEventId();

    // The split-flow flag of the selected zone (empty when none): the zone's
    // extra information first, else the acceleration-detail reply's flag.
    static QString splitFlowFlag(const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
                                 const ZVAccDetailInfo& detail);

    static QJsonObject gameInfo(const ZVGameInfo& game);
    static QJsonObject clientBlock(const ClientIdentity& identity, const std::optional<GameZoneInfo>& zone,
                                   qint64 eventId);
    static QJsonObject serverBlock(const ZVNodeInfoModel& node);
    // zvproxy_game_config passed on, except that a text "confuse" becomes 7.
    static QJsonObject customProfile(const ZVAccDetailInfo& detail, const QString& splitFlowFlag);

    static LineEntry buildMultiLinkEntry(const ZVNodeInfoModel& node, const JXNodePathInfo& checkedPath);
    static LineSet buildLineSet(const ZVNodeInfoModel& node, const std::optional<JXNodePathInfo>& checkedPath,
                                const std::optional<ZVNodeInfoModel>& secondNode,
                                const std::optional<JXNodePathInfo>& secondCheckedPath);

    // The dedicated-line block from the settings kCn2UserName, kCn2Password,
    // kCn2ServerAddress and kCn2DownloadServerAddress: both checks off, every
    // list empty.
    static QJsonObject buildCn2Config();

    // The split-flow rules: Base64, AES-128-CBC without padding under the
    // setting kSplitFlowKey (also the vector), zero bytes trimmed, a JSON
    // object; anything else gives an empty object.
    static QJsonObject decodeDivertConfig(const QString& splitFlow);
    static QJsonObject decodeDivertConfig(const QString& splitFlow, const QString& key);

    // A copy of a document for a log line: "password" masked at any depth.
    static QJsonValue maskedForLog(const QJsonValue& document);
};
