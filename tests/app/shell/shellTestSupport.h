#pragma once

// What the start-up and window tests share: the test service, links handed to
// the browser caught by a URL handler (nothing is opened), a signed-in member
// and real clicks.
#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include "services/account/zvUserManager.h"
#include "tests/app/net/netTestSupport.h"

namespace shellTest {

using netTest::ServiceEnvironment;
using netTest::waitFor;

// Takes the place of the browser for https and http addresses.
class BrowserCatcher : public QObject {
    Q_OBJECT
  public:
    BrowserCatcher() {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~BrowserCatcher() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    QStringList opened;

  public slots:
    void open(const QUrl& url) { opened.append(url.toString()); }
};

inline const QString kCredential = QStringLiteral("cred-alice-7f3a9c");

inline bool signIn() {
    std::optional<bool> stored;
    ZVUserManager::shared().requestMemberDetail(kCredential, {}, [&](bool ok) { stored = ok; });
    return waitFor([&] { return stored.has_value(); }) && *stored &&
           waitFor([] { return ZVUserManager::shared().userExpandInfo().has_value(); });
}

inline void click(QWidget* widget, QPoint at = {}) {
    QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
}

// A pointer crossing into a widget, as the window system reports it.
inline void hoverInto(QWidget* widget) {
    QEnterEvent enter(widget->rect().center(), widget->mapTo(widget->window(), widget->rect().center()),
                      widget->mapToGlobal(widget->rect().center()));
    QCoreApplication::sendEvent(widget, &enter);
}

}  // namespace shellTest
