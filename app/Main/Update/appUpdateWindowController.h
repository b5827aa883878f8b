// The update windows. The mandatory one is application-modal and has two ways
// out: the download (which opens the installer's address in the browser and
// leaves the window up) and quitting the app; closing it any other way quits
// too. The optional one shows the feed's release and can be dismissed.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <functional>

#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/zvNoTitleBarBaseWindow.h"
#include "services/update/appVersionInfo.h"
#include "services/update/appcastFeed.h"

namespace trimbly {

class AppUpdateWindowController : public ZVNoTitleBarBaseWindow {
    Q_OBJECT
  public:
    static constexpr int kWidth = 420;
    static constexpr int kHeight = 460;

    // openAddress opens an address in the browser (https only); quit ends the
    // app.
    AppUpdateWindowController(const AppVersionInfo& versionInfo,
                              std::function<bool(const QString&)> openAddress, std::function<void()> quit,
                              QWidget* parent = nullptr);

    // Shows the window modal to the whole app.
    void runModal();
    void updateAction();
    void closeAction();

    const AppVersionInfo versionInfo;
    QPointer<LayerView> contentView;
    QPointer<DQHoverButton> closeBtn;
    QPointer<DQHoverButton> updateBtn;
    QPointer<QLabel> titleLabel;
    QPointer<QLabel> versionLabel;
    QPointer<QLabel> timeLabel;
    QPointer<QPlainTextEdit> updateInfoView;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::function<bool(const QString&)> m_openAddress;
    std::function<void()> m_quit;
    bool m_closingForQuit = false;
};

// The optional update: the feed's version, its notes and the download link.
class SoftwareUpdateWindow : public ZVNoTitleBarBaseWindow {
    Q_OBJECT
  public:
    SoftwareUpdateWindow(const AppVersionInfo& versionInfo, const AppcastItem& release,
                         const QString& installed, std::function<bool(const QString&)> openAddress,
                         QWidget* parent = nullptr);

    void downloadAction();

    const AppcastItem release;
    QPointer<QLabel> titleLabel;
    QPointer<QLabel> installedLabel;
    QPointer<QPlainTextEdit> notesView;
    QPointer<DQHoverButton> downloadBtn;
    QPointer<DQHoverButton> laterBtn;

  private:
    std::function<bool(const QString&)> m_openAddress;
};

}  // namespace trimbly
