#pragma once

// What the network tests share: the test service on loopback with its test
// CA, an app settings file pointing at it, and waits on the event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>

#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/net/networkManager.h"
#include "testbed/service/testService.h"
#include "tests/app/support/eventWait.h"

namespace netTest {

using appTest::waitFor;

// One test service and settings for a whole test program (certificates are
// made once); each test clears the log and the overrides.
class ServiceEnvironment {
  public:
    static ServiceEnvironment& get() {
        static ServiceEnvironment instance;
        return instance;
    }
    testService::Service& service() { return *m_service; }
    QString settingsPath() const { return m_dir.filePath("Trimbly.ini"); }
    QString dir() const { return m_dir.path(); }

    // Points the app's settings at a fresh copy that names the service.
    void resetSettings() {
        QFile::remove(settingsPath());
        EXPECT_TRUE(m_service->writeAppSettings(settingsPath()));
        AppSettings::shared().reopen(settingsPath());
        m_service->clearLog();
        m_service->clearOverrides();
        m_service->setMemberDetailWithoutCredential(false);
    }

  private:
    ServiceEnvironment() : m_service(std::make_unique<testService::Service>()) {
        if (!m_service->start(m_dir.filePath("certs"))) {
            ADD_FAILURE() << "test service: " << m_service->errorText().toStdString();
        }
    }
    QTemporaryDir m_dir;
    std::unique_ptr<testService::Service> m_service;
};

// The service's member signed in through the service (its member detail
// asked with the world's login credential and stored).
inline void signInMember() {
    const QString credential = ServiceEnvironment::get()
                                   .service()
                                   .world()
                                   .value("member")
                                   .toObject()
                                   .value("login_credential")
                                   .toString();
    std::optional<bool> stored;
    ZVUserManager::shared().requestMemberDetail(credential, {}, [&](bool ok) { stored = ok; });
    ASSERT_TRUE(waitFor([&] { return stored.has_value(); }));
    ASSERT_TRUE(*stored);
}

// The problems the service found in a logged request.
inline QStringList problemsOf(const QJsonObject& record) {
    QStringList out;
    for (const QJsonValue& value : record.value("problems").toArray()) {
        out.append(value.toString());
    }
    return out;
}

}  // namespace netTest
