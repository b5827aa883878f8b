#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "services/models/jxUserInfoModel.h"

struct ApiResponse;

// The one signed-in member: restored from the settings at start, refreshed
// from the service and cleared at sign-out. The member record is kept in the
// settings (kLoginUserInfo) without its login credential; the credential and
// the member's service password are kept in the secret store.
class ZVUserManager : public QObject {
    Q_OBJECT
  public:
    static ZVUserManager& shared();

    // Signed in exactly when a member record exists and its uid is not empty.
    bool isSignedIn() const;
    const std::optional<JXUserInfoModel>& userInfo() const { return m_userInfo; }
    const std::optional<JXUserExpand>& userExpandInfo() const { return m_userExpandInfo; }
    const std::optional<QString>& userPwd() const { return m_userPwd; }

    // Fetches the member with the stored credential (when signed in) or the
    // given one; the completion says whether a member was stored and runs
    // before the expand record and the password arrive.
    void requestMemberDetail(const std::optional<QString>& credential, std::function<void()> expandCompletion,
                             std::function<void(bool)> completion);
    // Refreshes the signed-in member with its own credential; nothing while
    // signed out.
    void refreshMemberDetail();
    // Fetches and decrypts the member's service password.
    void requestMemberPassword(std::function<void(const std::optional<QString>&)> completion = {});
    // Forgets the member here, in the settings and in the secret store.
    void clear();

    // Reads the member back from the settings and the secret store, as at
    // start (tests use it to stand for a new launch). Returns at once, signed
    // out; when the keyring hands over the credential the member is signed in
    // and loginStateChanged is emitted. restoreFinished tells either way. A
    // refresh asked for meanwhile runs once the member is back.
    void restore();
    // True while a restore waits for the keyring.
    bool restoring() const { return m_restoring; }

    // The secret-store item names.
    static QString credentialSecretKey();
    static QString passwordSecretKey();

  signals:
    // kLoginStateChangeNotification
    void loginStateChanged();
    // kUserInfoRefreshNotification
    void userInfoRefreshed();
    // The restore has its answer: signedIn says whether the member is back.
    void restoreFinished(bool signedIn);

  private:
    ZVUserManager();
    void handleDetailReply(const ApiResponse& response, const QString& credential,
                           std::function<void()> expandCompletion, std::function<void(bool)> completion);

    std::optional<JXUserInfoModel> m_userInfo;
    std::optional<JXUserExpand> m_userExpandInfo;
    std::optional<QString> m_userPwd;
    // Bumped by every sign-in, clear and restore, so that a late keyring
    // answer cannot bring back a member that has changed since.
    quint64 m_generation = 0;
    bool m_restoring = false;
    bool m_refreshPending = false;
};

// Sign-out (the sign-in window comes with the embedded web pages).
class ZVLoginManager {
  public:
    // Signs the member out: stops a running acceleration (the hook), sends
    // member/action/logout, clears the member at once and emits
    // loginStateChanged. Nothing while signed out.
    static void logout();
    // Set by the acceleration side: stops and reports a running acceleration.
    static void setStopAccelerationHook(std::function<void()> hook);
};
