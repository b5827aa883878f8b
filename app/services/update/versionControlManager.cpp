/*
 * Finds out whether a newer client version exists and announces it through signals. The service's
 * reply is judged first: a mandatory update is announced directly, while an optional one is
 * remembered and then looked up in its feed. The remembered offer and feed address are what the
 * repeating timer works from, so feed checks do nothing until a reply has set both. The manual
 * flag travels along the whole path and decides whether a fruitless feed check is reported.
 */
#include "services/update/versionControlManager.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "services/common/channelControlMananger.h"
#include "services/identity/commonTool.h"
#include "services/net/networkManager.h"

namespace {
Q_LOGGING_CATEGORY(lcVersion, "trimbly.version")

// Feeds are small; anything larger is not one.
constexpr qint64 kFeedLimitBytes = 1 << 20;
}  // namespace

VersionControlManager& VersionControlManager::shared() {
    // Never deleted, so the callbacks that capture this, such as the one given to the API request,
    // cannot outlive the object.
    static VersionControlManager* instance = new VersionControlManager();
    return *instance;
}

VersionControlManager::VersionControlManager() {
    // Only the interval is set here, 10800 s as 10,800,000 ms; handleReply starts the timer once
    // there is an optional offer. Timer checks pass false, so their failures are logged but not
    // signalled.
    m_automaticCheck.setInterval(kAutomaticCheckIntervalS * 1000);
    connect(&m_automaticCheck, &QTimer::timeout, this, [this] { startFeedCheck(false); });
}

QString VersionControlManager::feedAddress(qint64 versionId) {
    return CommonTool::apiBaseAddress() + QStringLiteral("/api/common_bll/v1/mac_update/xml?version_id=") +
           QString::number(versionId);
}

void VersionControlManager::checkClientVersion(bool manual, Completion completion) {
    const QJsonObject parameters{{"client_type", "MAC"},
                                 {"app_version", CommonTool::appVersion()},
                                 {"build_version", 0},
                                 {"channel_id", ChannelControlMananger::channel()}};
    NetworkManager::apiRequest(
        HttpMethod::Get,
        CommonTool::apiBaseAddress() + QStringLiteral("/api/common_bll/v2/client/client_version"), parameters,
        {}, ParameterEncoding::Default,
        [this, manual, completion = std::move(completion)](const ApiResponse& response) {
            // A result that is not a JSON object becomes an empty one, which reads as id 0 and so
            // as no version on offer.
            handleReply(manual, completion, response.success, response.result.toObject());
        });
}

void VersionControlManager::handleReply(bool manual, const Completion& completion, bool success,
                                        const QJsonObject& reply) {
    // A failed request looks the same to the caller as no update. Neither early exit touches an
    // earlier offer, so its automatic checks go on.
    if (!success) {
        if (completion) {
            completion(false);
        }
        return;
    }
    const AppVersionInfo info = AppVersionInfo::fromJson(reply);
    if (info.id == 0 || !isNewerVersion(info.app_version, CommonTool::appVersion())) {
        if (completion) {
            completion(false);
        }
        return;
    }
    if (completion) {
        completion(true);
    }
    // The windows come after the completion has returned (the launch set-up
    // starts first).
    if (info.constraint) {
        // The zero timer defers the signal to the event loop, hence info is captured by value.
        // Returning before m_offered is set keeps a mandatory update out of the feed check.
        QTimer::singleShot(0, this, [this, info] { emit mandatoryUpdateOffered(info); });
        return;
    }
    m_offered = info;
    m_updaterXmlUrl = feedAddress(info.id);
    if (m_updaterXmlUrl->isEmpty()) {
        QTimer::singleShot(0, this, [this, info] { emit mandatoryUpdateOffered(info); });
        return;
    }
    QTimer::singleShot(0, this, [this, manual] {
        // Starting a running timer restarts it, so the next automatic check comes a full interval
        // after this one.
        m_automaticCheck.start();
        startFeedCheck(manual);
    });
}

void VersionControlManager::startFeedCheck(bool manual) {
    if (!m_updaterXmlUrl || !m_offered) {
        return;
    }
    // One feed request runs at a time. Aborting also emits finished, so the old check ends in
    // finishFeedCheck as a failed one, with its own manual flag.
    if (m_feedReply) {
        m_feedReply->abort();
    }
    NetworkManager& network = NetworkManager::shared();
    QNetworkRequest request{QUrl(*m_updaterXmlUrl)};
    request.setSslConfiguration(network.sslConfiguration());
    request.setTransferTimeout(network.requestTimeoutMs());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Bypasses any cache, so that a repeated check sees the feed as it is now.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader, CommonTool::userAgentString());
    QNetworkReply* reply = network.session().get(request);
    m_feedReply = reply;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // The limit is 1,048,576 bytes, counted as they arrive, so it holds without a declared
        // length. The abort surfaces in finishFeedCheck as a network error.
        if (received > kFeedLimitBytes) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, manual] { finishFeedCheck(reply, manual); });
}

void VersionControlManager::finishFeedCheck(QNetworkReply* reply, bool manual) {
    reply->deleteLater();
    // A reply that has already been replaced must not clear the pointer to its successor.
    if (m_feedReply == reply) {
        m_feedReply = nullptr;
    }
    // Without an HTTP response the attribute is empty and converts to 0, which fails the range
    // test below.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
        qCWarning(lcVersion).noquote() << "the update feed could not be read:" << reply->errorString();
        if (manual) {
            emit feedCheckFoundNothing(reply->errorString());
        }
        return;
    }
    QString error;
    const std::optional<QList<AppcastItem>> items = AppcastFeed::parse(reply->readAll(), &error);
    if (!items) {
        qCWarning(lcVersion).noquote() << "the update feed is not a feed:" << error;
        if (manual) {
            emit feedCheckFoundNothing(error);
        }
        return;
    }
    std::optional<AppcastItem> release = AppcastFeed::newest(*items);
    // The feed is measured against the installed version, not the offered one: with 2.3.0
    // installed and 2.5.0 offered, a feed that ends at 2.4.0 still yields a release.
    if (!release || !isNewerVersion(release->version, CommonTool::appVersion())) {
        if (manual) {
            emit feedCheckFoundNothing(QStringLiteral("no newer release in the feed"));
        }
        return;
    }
    // The feed's own texts take precedence; the service's offer fills the gaps. m_offered is set
    // here because startFeedCheck refuses to run without it.
    if (release->notes.isEmpty()) {
        release->notes = m_offered->formattedUpdateLog();
    }
    if (release->downloadAddress.isEmpty()) {
        release->downloadAddress = m_offered->install_file_link;
    }
    emit optionalUpdateFound(*m_offered, *release);
}
