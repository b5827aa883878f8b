/*
 * Holds the signed-in member and moves it between three places: this object, the settings and the
 * secret store. A restore joins the settings record with the credential from the keyring, while a
 * detail reply replaces the member and then fetches the expand record and the password. Both
 * answer later, so each remembers the generation it started with and gives up if a sign-in, clear
 * or restore has raised it since. Sign-out runs in a fixed order: stop the acceleration, send the
 * request, clear the member, tell the listeners.
 */
#include "services/account/zvUserManager.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <utility>

#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/net/networkManager.h"
#include "services/secrets/secretStore.h"

namespace {
Q_LOGGING_CATEGORY(lcUser, "trimbly.user")

const QString kUserInfoKey = QStringLiteral("kLoginUserInfo");
const QString kUserExpandKey = QStringLiteral("kLoginUserExpandInfo");

// Returned by reference, so that the setter and logout() work on the same function object. It is
// empty until a hook is set, which is why logout() tests it before the call.
std::function<void()>& stopAccelerationHook() {
    static std::function<void()> hook;
    return hook;
}

// An absent or empty setting is the normal signed-out case and gives none silently. Text that does
// not parse to a JSON object also gives none, but with a warning.
std::optional<QJsonObject> storedObject(const QString& key) {
    const QString text = AppSettings::shared().string(key);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) {
        qCWarning(lcUser).noquote() << "the stored" << key << "is not a JSON object; ignored";
        return std::nullopt;
    }
    return doc.object();
}

QString api(const char* path) {
    return CommonTool::apiBaseAddress() + QLatin1String(path);
}
}  // namespace

QString ZVUserManager::credentialSecretKey() {
    return QStringLiteral("loginCredential");
}

QString ZVUserManager::passwordSecretKey() {
    return QStringLiteral("KLocalUserPassword");
}

ZVUserManager& ZVUserManager::shared() {
    static ZVUserManager* instance = new ZVUserManager();  // lives until the app quits
    return *instance;
}

ZVUserManager::ZVUserManager() {
    // Runs while shared() is still initialising its static, so restore() has to work through this:
    // a call to shared() from inside it would enter the same initialisation again.
    restore();
}

bool ZVUserManager::isSignedIn() const {
    return m_userInfo && !m_userInfo->uid.isEmpty();
}

void ZVUserManager::restore() {
    ++m_generation;  // an older restore still waiting on the keyring is void
    m_userInfo.reset();
    m_userExpandInfo.reset();
    m_userPwd.reset();  // fetched again by the next member refresh
    m_restoring = false;
    const quint64 generation = m_generation;
    // Every restore answers later, as one that waits for the keyring does.
    const auto finishedSignedOut = [this, generation] {
        // Queued, because the constructor also comes through here and nobody can be connected to
        // the signal before it returns.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                // The member may have signed in between the queueing and this call; "signed out"
                // would then be false news.
                if (generation == m_generation) {
                    emit restoreFinished(false);
                }
            },
            Qt::QueuedConnection);
    };
    const std::optional<QJsonObject> member = storedObject(kUserInfoKey);
    if (!member) {
        finishedSignedOut();
        return;
    }
    JXUserInfoModel info = JXUserInfoModel::fromJson(*member);
    if (info.uid.isEmpty()) {
        // A record without a uid is kept and can be read through userInfo(), but isSignedIn()
        // stays false for it, so the keyring is not asked.
        m_userInfo = info;
        finishedSignedOut();
        return;
    }
    // Signed out until the keyring answers; the window does not wait for it.
    m_restoring = true;
    SecretStore::shared().read(
        credentialSecretKey(), this,
        [this, generation, info](const std::optional<QString>& credential) mutable {
            // For example, a restore starts at generation 1 and clear() raises it to 2 before the
            // keyring answers: the answer still carries 1 and is dropped. The flags are left alone
            // here, since they now belong to whoever raised the number.
            if (generation != m_generation) {
                return;  // signed in, out or restored again meanwhile
            }
            m_restoring = false;
            // Taken and reset before the credential is checked, so a restore that fails also uses
            // up the refresh that waited for it.
            const bool refresh = std::exchange(m_refreshPending, false);
            if (!credential || credential->isEmpty()) {
                // Without its credential the record cannot sign any request:
                // signed out for this run. The record stays, so that a secret
                // service that answers again next time brings the member back.
                qCWarning(lcUser)
                    << "the stored member has no login credential in the secret store; signed out";
                emit restoreFinished(false);
                return;
            }
            info.login_credential = *credential;
            m_userInfo = info;
            if (const std::optional<QJsonObject> expand = storedObject(kUserExpandKey)) {
                m_userExpandInfo = JXUserExpand::fromJson(*expand);
            }
            // Emitted only after the member and any stored expand record are in place, so that a
            // listener can read both at once.
            emit loginStateChanged();
            emit restoreFinished(true);
            if (refresh) {
                refreshMemberDetail();
            }
        });
}

// The signed-in member's own credential wins; the one passed in is used only while nobody is
// signed in. With neither, completion(false) runs before this returns and no request is sent. When
// the request fails or its reply is out of date, expandCompletion is not called.
void ZVUserManager::requestMemberDetail(const std::optional<QString>& credential,
                                        std::function<void()> expandCompletion,
                                        std::function<void(bool)> completion) {
    QString chosen;
    if (isSignedIn()) {
        chosen = m_userInfo->login_credential;
    } else if (credential && !credential->isEmpty()) {
        chosen = *credential;
    } else {
        if (completion) {
            completion(false);
        }
        return;
    }
    // A reply that comes after the member signed out or in (a 401 elsewhere,
    // the user's sign-out) speaks for a state that is gone: it must not bring
    // the member back.
    const quint64 generation = m_generation;
    NetworkManager::apiRequest(
        HttpMethod::Get, api("/api/common_bll/v1/member/detail"), std::nullopt,
        {{QStringLiteral("Login-Credential"), chosen}}, ParameterEncoding::Default,
        [this, generation, chosen, expandCompletion, completion](const ApiResponse& response) {
            if (generation != m_generation) {
                if (completion) {
                    completion(false);
                }
                return;
            }
            handleDetailReply(response, chosen, expandCompletion, completion);
        });
}

void ZVUserManager::refreshMemberDetail() {
    if (m_restoring) {
        // The member is not signed in yet, so the check below would drop the refresh without a
        // trace.
        m_refreshPending = true;  // runs once the keyring has answered
        return;
    }
    if (!isSignedIn()) {
        return;
    }
    requestMemberDetail(m_userInfo->login_credential, {}, [](bool) {});
}

// Turns a detail reply into the current member. A failed reply, or one whose result is not an
// object, changes nothing. On success completion(true) runs as soon as the member is stored and
// the two follow-up requests are sent, without waiting for their replies. No loginStateChanged is
// emitted here; the completion tells the caller.
void ZVUserManager::handleDetailReply(const ApiResponse& response, const QString& credential,
                                      std::function<void()> expandCompletion,
                                      std::function<void(bool)> completion) {
    if (!response.success || !response.result.isObject()) {
        if (completion) {
            completion(false);
        }
        return;
    }
    QJsonObject reply = response.result.toObject();
    // When the reply names no new credential, the one that fetched it stays in use. Without this
    // the member would be stored with an empty credential and could not be restored at the next
    // start.
    if (reply.value(QStringLiteral("login_credential")).toString().isEmpty()) {
        reply.insert(QStringLiteral("login_credential"), credential);
    }
    JXUserInfoModel info = JXUserInfoModel::fromJson(reply);
    // The credential goes to the secret store; the settings keep the rest.
    ++m_generation;
    m_restoring = false;
    m_refreshPending = false;
    SecretStore::shared().write(credentialSecretKey(), info.login_credential);
    QJsonObject stored = reply;
    stored.remove(QStringLiteral("login_credential"));
    AppSettings::shared().setValue(kUserInfoKey,
                                   QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Indented)));
    AppSettings::shared().sync();
    // Has to be set before the requests below: requestMemberPassword() returns early unless a
    // member is signed in, and the expand request names no credential of its own.
    m_userInfo = info;

    NetworkManager::apiRequest(
        HttpMethod::Get, api("/api/common_bll/v1/members/expand"), std::nullopt, {},
        ParameterEncoding::Default, [this, expandCompletion](const ApiResponse& expand) {
            if (expand.success && expand.result.isObject()) {
                m_userExpandInfo = JXUserExpand::fromJson(expand.result.toObject());
                AppSettings::shared().setValue(
                    kUserExpandKey,
                    QString::fromUtf8(
                        QJsonDocument(expand.result.toObject()).toJson(QJsonDocument::Indented)));
                AppSettings::shared().sync();
            }
            // Runs whether or not the expand record came. After a failure the earlier record
            // stays, and listeners are still told that the member was refreshed.
            if (expandCompletion) {
                expandCompletion();
            }
            emit userInfoRefreshed();
        });
    requestMemberPassword();
    if (completion) {
        completion(true);
    }
}

void ZVUserManager::requestMemberPassword(std::function<void(const std::optional<QString>&)> completion) {
    if (!isSignedIn()) {
        if (completion) {
            completion(std::nullopt);
        }
        return;
    }
    // Copied, because the reply needs the uid the request was made for, both to derive the key and
    // to see whether the member is still the same.
    const QString uid = m_userInfo->uid;
    NetworkManager::apiRequest(HttpMethod::Post, api("/api/common_bll/v1/member/pwd"),
                               QJsonObject{{"method", "AES-ECB"}, {"uid", uid}}, {},
                               ParameterEncoding::Default,
                               [this, uid, completion](const ApiResponse& response) {
                                   std::optional<QString> password;
                                   if (response.success) {
                                       // The key is made from the uid for every reply and never kept.
                                       const QString key = CommonTool::derivedKey(uid);
                                       password = StringCCO::AES128DecryptWithKey(
                                           response.result.toObject().value("crypto_pwd").toString(), key);
                                       if (password) {
                                           // Removes NUL characters anywhere in the decrypted
                                           // text, not only at its end.
                                           password->remove(QChar(u'\0'));
                                       }
                                   }
                                   // The member may have signed out or changed while the reply was on its
                                   // way.
                                   if (password && isSignedIn() && m_userInfo->uid == uid) {
                                       m_userPwd = password;
                                       SecretStore::shared().write(passwordSecretKey(), *password);
                                   }
                                   if (completion) {
                                       completion(password);
                                   }
                               });
}

// Emits nothing itself; logout() sends the signal afterwards. The generation goes up first, so
// that a keyring answer or detail reply still on its way cannot put the member back. The members
// are reset before the stores are emptied, so isSignedIn() is already false by then.
void ZVUserManager::clear() {
    ++m_generation;
    m_restoring = false;
    m_refreshPending = false;
    m_userInfo.reset();
    m_userExpandInfo.reset();
    m_userPwd.reset();
    AppSettings::shared().remove(kUserInfoKey);
    AppSettings::shared().remove(kUserExpandKey);
    AppSettings::shared().sync();
    SecretStore::shared().remove(passwordSecretKey());
    SecretStore::shared().remove(credentialSecretKey());
}

// There is one hook: a later call replaces the earlier one, and an empty function turns it off.
void ZVLoginManager::setStopAccelerationHook(std::function<void()> hook) {
    stopAccelerationHook() = std::move(hook);
}

void ZVLoginManager::logout() {
    ZVUserManager& users = ZVUserManager::shared();
    // Also ends a possible circle: linkServices() calls logout() on a 401, and the logout request
    // below could itself be answered with one. The member is cleared by then, so the second call
    // stops here.
    if (!users.isSignedIn()) {
        return;
    }
    if (stopAccelerationHook()) {
        stopAccelerationHook()();
    }
    // The request, with its Login-Credential, is built before the member is cleared.
    NetworkManager::apiRequest(HttpMethod::Post, api("/api/common_bll/v1/member/action/logout"), std::nullopt,
                               {}, ParameterEncoding::Default, [](const ApiResponse&) {});
    users.clear();
    // Comes after clear(), so that listeners asking isSignedIn() see the signed-out state.
    emit users.loginStateChanged();
}
