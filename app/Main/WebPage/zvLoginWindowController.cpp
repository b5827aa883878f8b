#include "Main/WebPage/zvLoginWindowController.h"

#include "services/localisation/jxLocalizationManager.h"

ZVLoginWindowController::ZVLoginWindowController(WebPageServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {}

QString ZVLoginWindowController::signInAddress(const AppSettings& settings) {
    const QString language = JXLocalizationManager::currentLanguage();
    return BaseWebViewController::webPageHost(settings) + QStringLiteral("/signin?lang=") +
           (language.isEmpty() ? QStringLiteral("en") : language);
}

void ZVLoginWindowController::showLoginWindow() {
    if (!m_page.isNull()) {
        // One sign-in window at a time: asked again, the open one comes to
        // the front (it may be behind the main window).
        m_page->raiseWindow();
        return;
    }
    WebPageServices services = m_services;
    services.showLoginWindow = {};  // the page asking for sign-in while it is open does nothing
    auto* page = new BaseWebViewController(services, this);
    page->webSoreceType = BaseWebViewSourceType::login;
    page->urlString = m_services.settings != nullptr ? signInAddress(*m_services.settings) : QString();
    m_page = page;
    connect(page, &BaseWebViewController::closed, this, [this, page] {
        page->deleteLater();
        m_page.clear();
        emit loginWindowClosed();
    });
    page->viewDidLoad();
    emit loginWindowOpened();
}
