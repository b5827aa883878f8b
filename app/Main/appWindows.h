// The app's windows as a person meets them: the main window (its close asks
// to quit), the settings window made on first use, the update windows the
// version check asks for, and the palette they all share.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "Common/uiKit.h"
#include "Main/Home/mainViewController.h"
#include "Main/Update/appUpdateWindowController.h"
#include "Main/UserCenter/jxSettingWindowController.h"

class AlertPresenter;
class AppSettings;
class DataUploadManager;
class ImageDownloader;
class VersionControlManager;
class AcceleratorProcessManager;

namespace trimbly {

class AppDelegate;

// The main window: the content controller in a window of its size; closing
// it is a quit request.
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    MainWindow(MainWindowServices services, std::function<void()> requestQuit);
    MainViewController* contentViewController() const { return m_content; }
    // Set once the first frame is drawn (the start-up benchmark reads it).
    bool painted() const { return m_painted; }

  signals:
    void firstPaint();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    MainViewController* m_content = nullptr;
    std::function<void()> m_requestQuit;
    bool m_painted = false;
};

struct AppWindowServices {
    ZVUserManager* users = nullptr;
    // The settings the windows read (the agreement and web site addresses).
    AppSettings* settings = nullptr;
    DataUploadManager* reports = nullptr;
    ImageDownloader* avatars = nullptr;
    UiKit kit;
    AcceleratorProcessManager* acceleration = nullptr;
    VersionControlManager* versions = nullptr;
    AlertPresenter* alerts = nullptr;
    AppDelegate* delegate = nullptr;
    std::function<void()> showLogin;
    std::function<void()> openLogUpload;
    std::function<void()> signOut;
    std::function<void(const QString&)> reportClick;
    std::function<void(int index)> saveLanguage;
    std::function<QWidget*(QWidget* parent)> makeMyGamesPage;
    std::function<QWidget*(QWidget* parent)> makeGameStorePage;
    std::function<ZVSearchResultViewController*(QWidget* parent)> makeSearchResultPage;
    // Closes an open game page (the store tab replaces it).
    std::function<void()> dismissGamePage;
};

class AppWindows : public QObject {
    Q_OBJECT
  public:
    explicit AppWindows(AppWindowServices services, QObject* parent = nullptr);
    ~AppWindows() override;

    MainWindow* mainWindow() const { return m_mainWindow; }
    JXSettingWindowController* settingWindow();
    JXSettingWindowController* existingSettingWindow() const { return m_settings; }
    AppUpdateWindowController* updateWindow() const { return m_updateWindow; }
    SoftwareUpdateWindow* softwareUpdateWindow() const { return m_softwareUpdate; }

    void showMandatoryUpdate(const AppVersionInfo& info);
    void showOptionalUpdate(const AppVersionInfo& info, const AppcastItem& release);

  private:
    AppWindowServices m_services;
    QPointer<MainWindow> m_mainWindow;
    QPointer<JXSettingWindowController> m_settings;
    QPointer<AppUpdateWindowController> m_updateWindow;
    QPointer<SoftwareUpdateWindow> m_softwareUpdate;
};

}  // namespace trimbly
