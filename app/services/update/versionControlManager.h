#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "services/update/appVersionInfo.h"
#include "services/update/appcastFeed.h"

class QNetworkReply;

// Asks the service for the newest client version, at start and from the
// About page. A mandatory update is handed to the app's own update window;
// an optional one is checked against the version's appcast feed, which the
// app reads itself (it shows the release and opens its download address in
// the browser; it never downloads or runs anything). Main thread only: the
// request completion and every signal arrive there.
class VersionControlManager : public QObject {
    Q_OBJECT
  public:
    using Completion = std::function<void(bool newerOnOffer)>;

    static VersionControlManager& shared();

    // manual: from the About page. The completion runs exactly once, before
    // any update window is asked for.
    void checkClientVersion(bool manual, Completion completion = {});

    // The feed address of a version: the API base, the feed path and the id.
    static QString feedAddress(qint64 versionId);
    // The feed address of the version on offer, none before an optional update.
    std::optional<QString> feedURLStringForUpdater() const { return m_updaterXmlUrl; }

    // The automatic feed check repeats every three hours once an optional
    // update was found.
    static constexpr int kAutomaticCheckIntervalS = 10800;
    bool automaticChecksOn() const { return m_automaticCheck.isActive(); }

  signals:
    // The update window that only downloading or quitting leaves.
    void mandatoryUpdateOffered(const AppVersionInfo& info);
    // The feed's release for an optional update, to show.
    void optionalUpdateFound(const AppVersionInfo& info, const AppcastItem& release);
    // A user-started feed check found nothing newer or could not read the feed.
    void feedCheckFoundNothing(const QString& why);

  private:
    VersionControlManager();
    void handleReply(bool manual, const Completion& completion, bool success, const QJsonObject& reply);
    void startFeedCheck(bool manual);
    void finishFeedCheck(QNetworkReply* reply, bool manual);

    std::optional<QString> m_updaterXmlUrl;
    std::optional<AppVersionInfo> m_offered;
    QPointer<QNetworkReply> m_feedReply;
    QTimer m_automaticCheck;
};
