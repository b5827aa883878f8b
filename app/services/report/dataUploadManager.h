#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <functional>
#include <optional>

#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/net/requestHandle.h"

// The report client: try, quality and click records (and the game-apply
// record) posted as JSON to the report host, which is its own setting
// (kReportBaseAddress). Try, quality and click records are sent up to three
// times, 1 s apart after a failure. A 401 from the report host signs the
// member out, as every 401 does. Reports made on another thread are carried out on the
// main thread, which alone touches the shared fields.
class DataUploadManager {
  public:
    static DataUploadManager& shared();

    // State of the current acceleration, filled by the start chain and the
    // port checks.
    bool tryStart = false;
    qint64 accTryStartTime = 0;  // ms since 1970
    qint64 lowestDelay = -1;
    std::optional<QJsonArray> multi_hop_ip;
    std::optional<QMap<QString, qint64>> gameDelyForSubTunnel;
    std::optional<QMap<QString, QJsonArray>> multi_hop_ip_map;
    std::optional<QJsonObject> cachedAccTryInfo;

    void reportAccTry(bool success, qint64 code, const QString& message,
                      const std::optional<GameZoneInfo>& zone, const std::optional<ZVNodeInfoModel>& node,
                      const ZVGameInfo& game, const QJsonObject& cn2);
    void reportSubTunnelAccTry(qint64 code, const QString& message, const QString& area,
                               const QString& frontNode);
    void reportAccQuality(bool normalStop, qint64 code, const QString& eventName, const ZVGameInfo& game,
                          const std::optional<GameZoneInfo>& zone,
                          const std::optional<ZVNodeInfoModel>& node);
    void reportClickEvent(const QString& clickName, const std::optional<QJsonObject>& extra = {});
    // The completion is dropped when context dies (none: never dropped).
    RequestHandle reportGameApply(QObject* context, const QString& gameName,
                                  std::function<void(bool)> completion);

    // The line reports, as JSON text encrypted under md5(response key)[:16].
    static QString encryptMultiHopIps(const QJsonArray& lines);

    void postTryRecord(const QJsonObject& record, int retriesLeft);
    void postQualityRecord(const QJsonObject& record, int retriesLeft);
    void postClickRecord(const QJsonObject& record, int retriesLeft);

    // The upload delay of the chosen main path of a multi-link zone, when one
    // is chosen (set by the zone chooser).
    void setMainZonePathUploadDelay(std::function<std::optional<qint64>()> provider) {
        m_mainPathUploadDelay = std::move(provider);
    }

    // The retry pause (1 s); tests may shorten it.
    int retryDelayMs = 1000;

    static QJsonObject deviceInfo(bool clickRecord);

  private:
    DataUploadManager() = default;
    void post(const QString& path, const QJsonObject& record, int retriesLeft, int kind);

    std::function<std::optional<qint64>()> m_mainPathUploadDelay;
};
