#pragma once

#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "Common/animationClock.h"
#include "Common/kwToastView.h"

class QWebEngineView;
class QWebEnginePage;
class QPushButton;
class CommonNetErrorView;
class ZVLoadingMsgView;
class PageBridge;
class QWebChannel;

// The window of one service page: the web view, the error view with its
// close button, the loading overlay and the toasts. It does what the app asks
// over the socket and tells the app what the page and the user do; every
// decision (which messages count, when the error view shows) is the app's.
class WebPageWindow : public QWidget {
    Q_OBJECT
  public:
    explicit WebPageWindow(QLocalSocket* socket);
    ~WebPageWindow() override;

    // The top strip (in pixels from the top) that drags the window.
    static constexpr int kDragStrip = 60;
    static constexpr int kDragThreshold = 5;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void readCommands();
    void handle(const QJsonObject& command);
    void setUp(const QJsonObject& command);
    void send(const QJsonObject& message);
    void showErrorView();
    void load(const QString& url);
    bool navigationAllowed(const QUrl& url, bool mainFrame) const;
    void watchRenderWidget();

    QLocalSocket* m_socket;
    // The page program's own clock and toast (the app's are in another process).
    trimbly::AnimationClock m_clock;
    trimbly::Toasts m_toasts{m_clock};
    QByteArray m_buffer;
    QWebEngineView* m_view = nullptr;
    QWebChannel* m_channel = nullptr;
    PageBridge* m_bridge = nullptr;
    std::unique_ptr<CommonNetErrorView> m_errorView;
    QPushButton* m_closeButton = nullptr;
    QPointer<ZVLoadingMsgView> m_overlay;
    QStringList m_origins;
    QStringList m_methods;
    bool m_closing = false;
    // Drag area state.
    QPointer<QWidget> m_renderWidget;
    bool m_pressInStrip = false;
    QPoint m_pressAt;

    friend class GuardedPage;
};
