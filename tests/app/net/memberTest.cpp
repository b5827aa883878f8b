// The signed-in member, the client identity and the client configuration
// against the test service, with the secrets in a real gnome-keyring.
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "services/identity/commonTool.h"
#include "services/secrets/secretStore.h"
#include "tests/app/net/netTestSupport.h"
#include "tests/app/support/secretTestSupport.h"

using netTest::problemsOf;
using netTest::ServiceEnvironment;
using netTest::waitFor;
using secretTest::readSecret;
using secretTest::removeSecret;
using secretTest::restoreMember;
using secretTest::writeSecret;

namespace {

// Takes sign-in, restore, refresh, sign-out, device identity and client configuration through the
// app's singletons and checks the outcome in the service's request log, the settings file and the
// keyring. The member's plain fields are kept in the settings and its secrets in the keyring, so a
// restore needs the stored member and its credential together. Sign-in reports success before the
// password is there, which is why tests call signIn and then waitForPassword before they look at
// secrets or simulate a new launch. The fixture clears the shared member around each test; the
// last two tests use neither fixture nor service.
const QString kCredential = QStringLiteral("cred-alice-7f3a9c");

class MemberTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        ZVUserManager::shared().clear();
        service().clearLog();
    }
    void TearDown() override { ZVUserManager::shared().clear(); }
    testService::Service& service() { return ServiceEnvironment::get().service(); }

    // Spins the event loop until the completion has run. False stands for a refused credential as
    // well as for a timeout. On true the member is stored, but the password may still be on its
    // way.
    bool signIn(const QString& credential = kCredential) {
        std::optional<bool> stored;
        ZVUserManager::shared().requestMemberDetail(credential, {}, [&](bool ok) { stored = ok; });
        return waitFor([&] { return stored.has_value(); }) && *stored;
    }
    // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked as failed but
    // carries on with its next line.
    void waitForPassword() {
        ASSERT_TRUE(waitFor([] { return ZVUserManager::shared().userPwd().has_value(); }));
    }
    // Every request the service got was as it expects.
    void expectCleanRequests() {
        for (const QJsonObject& record : service().requests()) {
            EXPECT_TRUE(problemsOf(record).isEmpty()) << record.value("path").toString().toStdString() << ": "
                                                      << problemsOf(record).join("; ").toStdString();
        }
    }
};

TEST_F(MemberTest, SignInStoresTheMemberWithItsSecretsInTheKeyring) {
    // The keyring checks at the end mean something only if the store really uses the secret
    // service and doesn't just hold values in memory.
    ASSERT_FALSE(SecretStore::shared().memoryOnly());
    std::optional<bool> stored;
    // Starts as true, the failing value, so the check below passes only if the completion has
    // really overwritten it.
    bool expandDoneAtCompletion = true;
    bool expandDone = false;
    QSignalSpy refreshed(&ZVUserManager::shared(), &ZVUserManager::userInfoRefreshed);
    ZVUserManager::shared().requestMemberDetail(
        kCredential, [&] { expandDone = true; },
        [&](bool ok) {
            stored = ok;
            // Sampled inside the completion, because both may have arrived by the time waitFor
            // returns to the test.
            expandDoneAtCompletion = expandDone || ZVUserManager::shared().userPwd().has_value();
        });
    ASSERT_TRUE(waitFor([&] { return stored.has_value(); }));
    EXPECT_TRUE(*stored);
    EXPECT_FALSE(expandDoneAtCompletion);  // success is told before expand and password arrive
    waitForPassword();
    // Password, expand callback and signal are waited for separately, so the test takes no order
    // among them for granted.
    ASSERT_TRUE(waitFor([&] { return expandDone && refreshed.count() == 1; }));

    ZVUserManager& users = ZVUserManager::shared();
    ASSERT_TRUE(users.isSignedIn());
    EXPECT_EQ(users.userInfo()->member_name, "alice");
    EXPECT_EQ(users.userInfo()->uid, "42");
    EXPECT_EQ(users.userInfo()->acct_info, (QStringList{"vip", "beta"}));
    EXPECT_EQ(users.userInfo()->login_credential, kCredential);
    EXPECT_EQ(users.userExpandInfo()->nickname, "Ally");
    EXPECT_EQ(*users.userPwd(), "alice-service-pass");

    // The requests: member/detail with the credential, expand, pwd with its JSON body.
    const QJsonObject detail = service().requestsTo("/api/common_bll/v1/member/detail").value(0);
    EXPECT_EQ(detail.value("method").toString(), "GET");
    EXPECT_EQ(detail.value("headers").toObject().value("login-credential").toString(), kCredential);
    // value(0) yields an empty object if no such request was logged, so a missing request shows up
    // as failed comparisons and not as an out-of-range access.
    const QJsonObject pwd = service().requestsTo("/api/common_bll/v1/member/pwd").value(0);
    EXPECT_EQ(pwd.value("json").toObject(), (QJsonObject{{"method", "AES-ECB"}, {"uid", "42"}}));
    EXPECT_EQ(service().requestsTo("/api/common_bll/v1/members/expand").size(), 1);
    expectCleanRequests();

    // The settings file holds the member but no credential and no password.
    AppSettings::shared().sync();
    // Reads the raw file and not single settings, so a secret would be found under whatever key it
    // was written. The sync() before it puts pending values on disk.
    QFile settings(ServiceEnvironment::get().settingsPath());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray text = settings.readAll();
    EXPECT_TRUE(text.contains("alice"));
    // Both secrets contain "alice" themselves, so the check above points to the member's own
    // fields only together with these two.
    EXPECT_FALSE(text.contains(kCredential.toUtf8()));
    EXPECT_FALSE(text.contains("alice-service-pass"));
    // ...which the keyring has.
    EXPECT_EQ(readSecret(ZVUserManager::credentialSecretKey()), kCredential);
    EXPECT_EQ(readSecret(ZVUserManager::passwordSecretKey()), "alice-service-pass");
}

// Follows one member from sign-in through a new launch, a good and a failed refresh and sign-out
// to a restore that finds nothing. Each step relies on the state the one before it left, so their
// order matters.
TEST_F(MemberTest, RestoresAtStartRefreshesAndSignsOut) {
    ASSERT_TRUE(signIn());
    waitForPassword();
    // A new launch: the member comes back from the settings and the keyring;
    // the password waits for the next refresh.
    QSignalSpy stateChanges(&ZVUserManager::shared(), &ZVUserManager::loginStateChanged);
    ASSERT_TRUE(restoreMember());
    EXPECT_EQ(stateChanges.count(), 1) << "the member comes back as a login-state change";
    ASSERT_TRUE(ZVUserManager::shared().isSignedIn());
    EXPECT_EQ(ZVUserManager::shared().userInfo()->login_credential, kCredential);
    EXPECT_EQ(ZVUserManager::shared().userExpandInfo()->nickname, "Ally");
    // The password is still in the keyring, but a restore doesn't load it into the member; the
    // refresh below has to bring it.
    EXPECT_FALSE(ZVUserManager::shared().userPwd().has_value());

    service().clearLog();
    ZVUserManager::shared().refreshMemberDetail();
    waitForPassword();
    EXPECT_EQ(service()
                  .requestsTo("/api/common_bll/v1/member/detail")
                  .value(0)
                  .value("headers")
                  .toObject()
                  .value("login-credential"),
              kCredential);

    // A failed refresh keeps the member.
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/member/detail",
                          testService::Override{testService::Override::Respond, {500, "{}"}, 1});
    std::optional<bool> refreshed;
    // With std::nullopt the request uses the credential of the signed-in member. If there is no
    // member, the same call reports false at once.
    ZVUserManager::shared().requestMemberDetail(std::nullopt, {}, [&](bool ok) { refreshed = ok; });
    ASSERT_TRUE(waitFor([&] { return refreshed.has_value(); }));
    EXPECT_FALSE(*refreshed);
    EXPECT_TRUE(ZVUserManager::shared().isSignedIn());

    // A second spy that starts from zero, as the first has already counted the restore. It is read
    // again at the end of the test, where the count must still be 1.
    QSignalSpy changed(&ZVUserManager::shared(), &ZVUserManager::loginStateChanged);
    service().clearLog();
    ZVLoginManager::logout();
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    EXPECT_EQ(changed.count(), 1);
    // logout() has dropped the member by the time it returns, yet its request still carries the
    // credential. The credential therefore has to be taken before the member is cleared.
    ASSERT_TRUE(
        waitFor([&] { return service().requestsTo("/api/common_bll/v1/member/action/logout").size() == 1; }));
    const QJsonObject logout = service().requestsTo("/api/common_bll/v1/member/action/logout").first();
    EXPECT_EQ(logout.value("method").toString(), "POST");
    EXPECT_EQ(logout.value("headers").toObject().value("login-credential").toString(), kCredential);
    EXPECT_EQ(logout.value("status").toInt(), 200);
    EXPECT_FALSE(readSecret(ZVUserManager::credentialSecretKey()).has_value());
    EXPECT_FALSE(readSecret(ZVUserManager::passwordSecretKey()).has_value());
    // Both settings entries must go as well, or the next launch would find a stored member that
    // has no credential.
    EXPECT_FALSE(AppSettings::shared().contains("kLoginUserInfo"));
    EXPECT_FALSE(AppSettings::shared().contains("kLoginUserExpandInfo"));

    // After sign-out a restore finds no member; refresh and sign-out send nothing.
    EXPECT_FALSE(restoreMember());
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    service().clearLog();
    ZVUserManager::shared().refreshMemberDetail();
    ZVLoginManager::logout();
    // Starts with a value, so the check below also fails if the callback never runs. There is no
    // wait in between: without a member the callback has to run before the call returns.
    std::optional<QString> none = QStringLiteral("unset");
    ZVUserManager::shared().requestMemberPassword([&](const std::optional<QString>& p) { none = p; });
    EXPECT_FALSE(none.has_value());
    QCoreApplication::processEvents();
    // Gives a stray request 300 ms to reach the service before the log is taken to be empty.
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(service().requests().isEmpty());
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(MemberTest, StoredMemberWithoutItsCredentialStaysSignedOutForTheRun) {
    ASSERT_TRUE(signIn());
    waitForPassword();
    removeSecret(ZVUserManager::credentialSecretKey());
    EXPECT_FALSE(restoreMember());
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    // A restore that fails for want of the credential must leave the stored member alone; if it
    // erased this entry, the later restore would have nothing to work with.
    EXPECT_TRUE(AppSettings::shared().contains("kLoginUserInfo"));
    // The credential back in the secret service: the next start restores the member.
    ASSERT_TRUE(writeSecret(ZVUserManager::credentialSecretKey(), kCredential));
    EXPECT_TRUE(restoreMember());
    EXPECT_TRUE(ZVUserManager::shared().isSignedIn());
}

TEST_F(MemberTest, ReplyWithoutCredentialKeepsTheOneSent) {
    // This switch lasts beyond the test on the shared service; resetSettings in the next SetUp
    // turns it off again.
    service().setMemberDetailWithoutCredential(true);
    ASSERT_TRUE(signIn());
    // The reply has no credential to copy, so the one the request was made with must be filled in.
    // Storing the reply as it came would leave the member without a credential for its next
    // requests.
    EXPECT_EQ(ZVUserManager::shared().userInfo()->login_credential, kCredential);
    waitForPassword();
    // Later requests still carry it.
    EXPECT_EQ(service()
                  .requestsTo("/api/common_bll/v1/member/pwd")
                  .value(0)
                  .value("headers")
                  .toObject()
                  .value("login-credential"),
              kCredential);
}

TEST_F(MemberTest, WrongCredentialStoresNoMember) {
    EXPECT_FALSE(signIn("not-a-credential"));
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    EXPECT_FALSE(AppSettings::shared().contains("kLoginUserInfo"));
    std::optional<bool> none;
    ZVUserManager::shared().requestMemberDetail(std::nullopt, {}, [&](bool ok) { none = ok; });
    // Checked without a wait, unlike the wrong credential above: with nothing to send, the
    // completion must run before requestMemberDetail returns.
    ASSERT_TRUE(none.has_value());  // no credential at all: false at once
    EXPECT_FALSE(*none);
}

TEST_F(MemberTest, DeviceCodeIsMadeOnceAndKeptInTheKeyring) {
    removeSecret("deviceCode");
    // The keyring entry and the code held by the process must both go; with either one left, this
    // would not be a first launch.
    CommonTool::forgetDeviceCode();  // a first launch on this machine
    // Returns a code at once without waiting for the keyring, so callers can get one that is not
    // yet confirmed or stored.
    const QString first = CommonTool::deviceCode();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(first)
                    .hasMatch())
        << first.toStdString();
    ASSERT_TRUE(waitFor([] { return CommonTool::deviceCodeKnown(); }));
    EXPECT_EQ(CommonTool::deviceCode(), first) << "the keyring had none: the code of this run is stored";
    // The code is written to the keyring asynchronously, so the entry is polled until it appears
    // and matches.
    ASSERT_TRUE(waitFor([&] { return readSecret("deviceCode") == first; }));
    EXPECT_FALSE(SecretStore::shared().memoryOnly());

    // The next launch: a stand-in code until the keyring answers, then the stored one.
    CommonTool::forgetDeviceCode();
    QSignalSpy loaded(&CommonTool::shared(), &CommonTool::deviceCodeLoaded);
    CommonTool::deviceCode();
    ASSERT_TRUE(waitFor([&] { return loaded.count() == 1; }));
    EXPECT_EQ(loaded.first().value(0).toString(), first);
    EXPECT_EQ(CommonTool::deviceCode(), first);
}

TEST_F(MemberTest, ClientConfigIsDecryptedWithTheResponseKey) {
    QSignalSpy changed(&CommonTool::shared(), &CommonTool::configChanged);
    fetchClientConfig(CommonTool::shared());
    ASSERT_TRUE(waitFor([&] { return changed.count() == 1; }));
    const QJsonObject request = service().requestsTo("/api/common_bll/v1/client/config").value(0);
    // Compares the whole query object, so an additional or missing parameter fails as surely as a
    // wrong value.
    EXPECT_EQ(
        request.value("query").toObject(),
        (QJsonObject{{"client_version", "1.4.2"}, {"client_type", "mac"}, {"crypto_method", "AES-ECB"}}));
    expectCleanRequests();
    const QHash<QString, QString>& config = CommonTool::shared().globalConfig;
    EXPECT_EQ(config.value("customer_service_url"), "https://help.example.test");
    EXPECT_EQ(config.value("game_submit_open"), "0");         // the later of two wins
    EXPECT_EQ(config.value("log_upload_max_lines"), "5000");  // NUL padding removed
    // An entry without a value is left out altogether and not stored as an empty string. The size
    // check below confirms that nothing but the three keys above got in.
    EXPECT_FALSE(config.contains("orphan_without_value"));
    EXPECT_EQ(config.size(), 3);

    // With another response key nothing decrypts: the values are empty.
    AppSettings::shared().setValue("kResponseKey", "WrongResponseKey");
    // The changed key works without a restart, so it is looked up for each fetch. configChanged is
    // emitted even though nothing could be decrypted, hence the wait for a count of 2.
    fetchClientConfig(CommonTool::shared());
    ASSERT_TRUE(waitFor([&] { return changed.count() == 2; }));
    EXPECT_EQ(CommonTool::shared().globalConfig.value("customer_service_url"), "");
}

TEST_F(MemberTest, HardwareIdIsDerivedFromTheMachineIdForThisAppAlone) {
    QTemporaryDir dir;
    QFile id(dir.filePath("machine-id"));
    ASSERT_TRUE(id.open(QIODevice::WriteOnly));
    // The line ends in a newline that must not enter the hash, or the expected UUID would not come
    // out.
    id.write("0123456789abcdef0123456789abcdef\n");
    // Closing flushes the text to disk; platformUUID opens the file by its path and would
    // otherwise find it empty.
    id.close();
    AppSettings::shared().setValue("kMachineIdFile", id.fileName());
    // HMAC-SHA256 keyed with the machine id over the app's id, as a v4 UUID.
    EXPECT_EQ(CommonTool::platformUUID(), "FBBCE076-4179-4D11-A206-37CB331AA357");
    // The agent string has eight fields separated by slashes, and index 6 is the seventh, which
    // holds the hardware id. In the expected UUID the 4 of 4D11 marks the version and the A of
    // A206 the variant.
    EXPECT_EQ(CommonTool::userAgentString().split('/').value(6), "FBBCE076-4179-4D11-A206-37CB331AA357");

    // No usable machine id: the device code stands in.
    ASSERT_TRUE(id.open(QIODevice::WriteOnly | QIODevice::Truncate));
    id.write("not-an-id\n");
    id.close();
    // The path is unchanged but the answer is not, so the file is read anew for each call and the
    // id is not cached.
    EXPECT_FALSE(CommonTool::platformUUID().has_value());
    EXPECT_EQ(CommonTool::userAgentString().split('/').value(6), CommonTool::deviceCode());
    // A file that can't be opened is treated like one with unusable content: no id and no error.
    AppSettings::shared().setValue("kMachineIdFile", dir.filePath("missing"));
    EXPECT_FALSE(CommonTool::platformUUID().has_value());
}

TEST(CommonToolTools, IdentityAndTextChecks) {
    const QString agent = CommonTool::userAgentString();
    EXPECT_EQ(agent.count('/'), 7);
    EXPECT_FALSE(CommonTool::machineIdentifier().isEmpty());

    struct Case {
        const char* text;
        bool symbolsOnly;
        bool unsupported;
    };
    // Empty text counts as neither symbols-only nor unsupported, and one letter is enough to end
    // symbols-only, as "!a" shows. The unsupported texts here are not symbols-only either, so the
    // two checks stay distinct.
    const Case cases[] = {
        {"!?.,", true, false},         {"!a", false, false}, {"", false, false},
        {"\xe2\x80\xa8", false, true}, {"ab", false, false}, {"\xf0\x9f\x98\x80", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CommonTool::isSymbolsOnly(QString::fromUtf8(c.text)), c.symbolsOnly);
        EXPECT_EQ(CommonTool::isUnsupportedText(QString::fromUtf8(c.text)), c.unsupported);
    }
    EXPECT_EQ(CommonTool::dictionaryFromJSONString(R"({"a":1})").value("a").toInt(), 1);
    // Valid JSON whose top level is an array gives the same empty result as text that doesn't
    // parse, so callers can't tell the two apart.
    EXPECT_TRUE(CommonTool::dictionaryFromJSONString("[1]").isEmpty());
    EXPECT_TRUE(CommonTool::dictionaryFromJSONString("nope").isEmpty());
}

TEST(MemberModels, ReadLenientlyFromTheReply) {
    struct Case {
        const char* json;
        const char* name;
        const char* uid;
        int accounts;
    };
    // Wrong types are tolerated field by field. A uid of 42 becomes the text "42", a null name
    // becomes empty, and ["x",3,"y"] keeps its two strings and drops the number. A list that is
    // really a string counts as no accounts.
    const Case cases[] = {
        {R"({})", "", "", 0},
        {R"({"member_name":"a","uid":"7","acct_info":["x",3,"y"]})", "a", "7", 2},
        {R"({"uid":42,"acct_info":"not a list","member_name":null})", "", "42", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const JXUserInfoModel member = JXUserInfoModel::fromJson(QJsonDocument::fromJson(c.json).object());
        EXPECT_EQ(member.member_name, c.name);
        EXPECT_EQ(member.uid, c.uid);
        EXPECT_EQ(member.acct_info.size(), c.accounts);
        // fromJson leaves a missing credential empty; putting in the one that was sent is up to
        // the sign-in path.
        EXPECT_TRUE(member.login_credential.isEmpty());
    }
    const JXUserExpand expand =
        JXUserExpand::fromJson(QJsonDocument::fromJson(R"({"nickname":"N"})").object());
    EXPECT_EQ(expand.nickname, "N");
    EXPECT_TRUE(expand.icon_url.isEmpty());
}

}  // namespace
