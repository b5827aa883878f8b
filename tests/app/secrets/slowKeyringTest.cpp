// The app's start and its requests with a keyring that answers late or stays
// locked (our Secret Service stand-in on a private bus): nothing waits for it,
// nothing crashes, and the member comes back when the keyring answers.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <thread>

#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "services/common/appSettings.h"
#include "services/identity/commonTool.h"
#include "services/net/networkManager.h"
#include "services/secrets/secretStore.h"
#include "services/store/recordStore.h"
#include "testbed/secret-service/standIn.h"
#include "tests/app/support/secretTestSupport.h"

namespace {

using namespace secretTest;

const QString kCredential = QStringLiteral("cred-slow-4d2e");
const QString kDeviceCode = QStringLiteral("5A1F0C3E-0000-4000-8000-00000000D1CE");
const QRegularExpression kUuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

// One stand-in and one settings folder per program (CTest runs each case in
// a program of its own, so each case is a fresh start).
class SlowKeyring : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new QTemporaryDir();
        s_keyring = new testSecrets::StandIn();
        ASSERT_TRUE(s_keyring->start(QStringLiteral(ZV_SECRET_SERVICE))) << "the Secret Service stand-in";
    }
    static void TearDownTestSuite() {
        delete s_keyring;
        delete s_dir;
    }
    void SetUp() override {
        AppSettings::shared().reopen(s_dir->filePath("Trimbly.ini"));
        AppSettings::shared().setValue("kMachineIdFile", s_dir->filePath("no-machine-id"));
        AppSettings::shared().setValue(
            "kLoginUserInfo",
            QString::fromUtf8(QJsonDocument(QJsonObject{{"uid", "42"}, {"member_name", "alice"}}).toJson()));
        AppSettings::shared().sync();
        s_keyring->setLocked(false);
        s_keyring->setDelay(0);
    }
    static QString agentDeviceField() {
        return NetworkManager::commonHeaders().value("User-Agent").split('/').value(6);
    }

    static QTemporaryDir* s_dir;
    static testSecrets::StandIn* s_keyring;
};
QTemporaryDir* SlowKeyring::s_dir = nullptr;
testSecrets::StandIn* SlowKeyring::s_keyring = nullptr;

// The first use of the member manager, as at start: events that ask for the
// member while the keyring is still answering must neither wait nor re-enter
// its creation.
TEST_F(SlowKeyring, StartDoesNotWaitAndTheMemberComesBackWhenTheKeyringAnswers) {
    ASSERT_TRUE(writeSecret(ZVUserManager::credentialSecretKey(), kCredential));
    ASSERT_TRUE(writeSecret("deviceCode", kDeviceCode));
    ASSERT_EQ(s_keyring->itemCount(), 2u);
    s_keyring->setDelay(500);  // each lookup takes several calls: seconds in all

    struct Seen {
        bool ran = false;
        bool signedIn = true;
        HttpHeaders headers;
    } seen;
    QTimer::singleShot(0, [&seen] {
        seen.ran = true;
        seen.signedIn = ZVUserManager::shared().isSignedIn();
        seen.headers = NetworkManager::commonHeaders();
    });
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);

    const AppServices services = AppServices::create(s_dir->filePath("Trimbly.sqlite"));
    ASSERT_NE(services.users, nullptr);
    QSignalSpy stateChanges(services.users, &ZVUserManager::loginStateChanged);
    QSignalSpy restored(services.users, &ZVUserManager::restoreFinished);
    QSignalSpy codeLoaded(services.commonTool, &CommonTool::deviceCodeLoaded);
    EXPECT_TRUE(services.users->restoring());
    EXPECT_FALSE(services.users->isSignedIn()) << "signed out until the keyring answers";
    const QString early = agentDeviceField();
    EXPECT_TRUE(kUuid.match(early).hasMatch()) << early.toStdString();
    EXPECT_NE(early, kDeviceCode) << "the User-Agent did not wait for the keyring";
    EXPECT_FALSE(NetworkManager::commonHeaders().contains("Login-Credential"));

    ASSERT_TRUE(waitFor([&] { return restored.count() == 1; }, 60000));
    EXPECT_TRUE(seen.ran);
    EXPECT_FALSE(seen.signedIn);
    EXPECT_FALSE(seen.headers.contains("Login-Credential"));
    EXPECT_TRUE(restored.first().value(0).toBool());
    EXPECT_EQ(stateChanges.count(), 1);
    ASSERT_TRUE(services.users->isSignedIn());
    EXPECT_EQ(services.users->userInfo()->login_credential, kCredential);
    EXPECT_EQ(NetworkManager::commonHeaders().value("Login-Credential"), kCredential);
    EXPECT_GT(ticks, 20) << "the event loop ran while the keyring was answering";

    ASSERT_TRUE(waitFor([&] { return codeLoaded.count() == 1; }, 60000));
    EXPECT_EQ(codeLoaded.first().value(0).toString(), kDeviceCode);
    EXPECT_EQ(agentDeviceField(), kDeviceCode);
    EXPECT_EQ(CommonTool::deviceCode(), kDeviceCode);
    RecordStore::shared().tearDown();
}

// Report and probe code asks for the device code on pool threads: the first
// such call neither waits nor leaves the keyring's answer to a thread
// without an event loop.
TEST_F(SlowKeyring, DeviceCodeAskedFirstOffTheMainThreadComesFromTheKeyring) {
    ASSERT_TRUE(writeSecret("deviceCode", kDeviceCode));
    s_keyring->setDelay(300);
    QString early;
    std::thread pool([&early] { early = CommonTool::deviceCode(); });
    pool.join();
    EXPECT_TRUE(kUuid.match(early).hasMatch()) << early.toStdString();
    EXPECT_EQ(CommonTool::shared().thread(), QCoreApplication::instance()->thread());
    ASSERT_TRUE(waitFor([] { return CommonTool::deviceCodeKnown(); }, 60000));
    EXPECT_EQ(CommonTool::deviceCode(), kDeviceCode);
}

// A sign-out (or a sign-in) while the keyring is still answering is not undone
// when the late answer arrives.
TEST_F(SlowKeyring, LateAnswerDoesNotBringBackAMemberSignedOutMeanwhile) {
    ASSERT_TRUE(writeSecret(ZVUserManager::credentialSecretKey(), kCredential));
    s_keyring->setDelay(300);
    QSignalSpy restored(&ZVUserManager::shared(), &ZVUserManager::restoreFinished);
    QSignalSpy stateChanges(&ZVUserManager::shared(), &ZVUserManager::loginStateChanged);
    ZVUserManager::shared().restore();
    ASSERT_TRUE(ZVUserManager::shared().restoring());
    ZVUserManager::shared().clear();
    const uint before = s_keyring->calls();
    // The restore's read and clear's removals are all answered by now.
    ASSERT_TRUE(waitFor([&] { return s_keyring->calls() >= before + 4; }, 30000));
    waitFor([] { return false; }, 2000);
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    EXPECT_EQ(restored.count(), 0);
    EXPECT_EQ(stateChanges.count(), 0);
}

// A locked keyring whose unlock prompt nobody answers: the member stays
// signed out for the run, secrets fall back to memory, the app goes on (the
// keyring's job queue stays stuck behind the prompt for the rest of the run).
TEST_F(SlowKeyring, LockedKeyringWithAnUnansweredPromptLeavesTheMemberSignedOut) {
    ASSERT_TRUE(writeSecret(ZVUserManager::credentialSecretKey(), kCredential));
    s_keyring->setLocked(true);
    SecretStore::shared().setJobTimeoutMs(3000);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);

    EXPECT_FALSE(restoreMember());
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    EXPECT_TRUE(AppSettings::shared().contains("kLoginUserInfo")) << "the record stays for the next start";
    EXPECT_GT(ticks, 20) << "the event loop ran while the prompt was open";

    EXPECT_FALSE(writeSecret("KLocalUserPassword", "kept-in-memory"));
    EXPECT_TRUE(SecretStore::shared().memoryOnly());
    EXPECT_EQ(readSecret("KLocalUserPassword"), "kept-in-memory");
    SecretStore::shared().setJobTimeoutMs(15000);
}

}  // namespace
