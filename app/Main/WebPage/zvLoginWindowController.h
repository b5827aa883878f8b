#pragma once

#include <QObject>
#include <QPointer>

#include "Main/WebPage/baseWebViewController.h"

// The sign-in window: the service's sign-in page in a 396 x 680 page window.
// One at a time; asking again while it is open brings it to the front. The
// main window owns one and calls showLoginWindow from its login button.
class ZVLoginWindowController : public QObject {
    Q_OBJECT
  public:
    explicit ZVLoginWindowController(WebPageServices services, QObject* parent = nullptr);

    // The sign-in page address: kWebPageHost + "/signin?lang=" + the
    // language ("en" when none is chosen).
    static QString signInAddress(const AppSettings& settings);

    void showLoginWindow();
    // The session of the open window, none when closed.
    bool loginModalSession() const { return !m_page.isNull(); }
    BaseWebViewController* loginControlVC() const { return m_page; }

  signals:
    void loginWindowOpened();
    void loginWindowClosed();

  private:
    WebPageServices m_services;
    QPointer<BaseWebViewController> m_page;
};
