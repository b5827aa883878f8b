#pragma once

// The page program against the test service: a private HOME whose NSS
// database trusts the test CA (and nothing else of ours does), the engine's
// sandbox off when the tests run as root, and waits on the event loop.
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "Main/WebPage/baseWebViewController.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/report/dataUploadManager.h"
#include "tests/app/net/netTestSupport.h"

namespace webTest {

using netTest::ServiceEnvironment;
using netTest::waitFor;

class BrowserEnvironment {
  public:
    static BrowserEnvironment& get() {
        static BrowserEnvironment instance;
        return instance;
    }
    bool ready() const { return m_ready; }

  private:
    BrowserEnvironment() {
        ServiceEnvironment& env = ServiceEnvironment::get();
        const QString nss = m_home.filePath(".pki/nssdb");
        QDir().mkpath(nss);
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("PONDRAKE_WEBPAGE_PROGRAM", ZV_WEBPAGE_PROGRAM);
        if (geteuid() == 0) {
            // Chromium's sandbox refuses to run as root.
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        }
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
        auto run = [](const QStringList& args) {
            QProcess certutil;
            certutil.start(QStringLiteral("certutil"), args);
            return certutil.waitForFinished(30000) && certutil.exitCode() == 0;
        };
        m_ready = run({"-N", "-d", "sql:" + nss, "--empty-password"}) &&
                  run({"-A", "-d", "sql:" + nss, "-n", "pondrake-test-ca", "-t", "C,,", "-i",
                       env.service().caFile()});
        if (!m_ready) {
            ADD_FAILURE() << "certutil could not make the private NSS database";
        }
    }
    QTemporaryDir m_home;
    bool m_ready = false;
};

// Every log line of the app while a test runs (also passed on to stderr).
class LogCapture {
  public:
    LogCapture() { m_previous = qInstallMessageHandler(&LogCapture::capture); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QStringList& lines() {
        static QStringList all;
        return all;
    }
    static bool contains(const QString& part) {
        return std::any_of(lines().cbegin(), lines().cend(),
                           [&](const QString& line) { return line.contains(part); });
    }

  private:
    static void capture(QtMsgType, const QMessageLogContext&, const QString& text) {
        lines().append(text);
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }
    QtMessageHandler m_previous = nullptr;
};

inline WebPageServices pageServices() {
    WebPageServices services;
    services.users = &ZVUserManager::shared();
    services.settings = &AppSettings::shared();
    services.reports = &DataUploadManager::shared();
    services.openExternal = [](const QUrl&) {};
    return services;
}

}  // namespace webTest
