// The settings window: a tab list on the left (the setup tab with the
// language setting, the about tab) and the chosen tab's page on the right, on
// a rounded dark panel that can be dragged. Made once and kept: closing hides
// it, and the next opening shows the tab last chosen.
#pragma once

#include <QLabel>
#include <QListView>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/zvCustomHoverView.h"
#include "Common/zvNoTitleBarBaseWindow.h"
#include "Main/UserCenter/jxLanguageChooseList.h"
#include "Main/tabItemModel.h"

class AlertPresenter;

namespace trimbly {

enum class JXSettingTabType { setup, about };
QString settingTabTitle(JXSettingTabType type);

class Toasts;

// What the settings pages need of the app.
struct SettingServices {
    // Asks before the language changes.
    AlertPresenter* alerts = nullptr;
    // Stores a language's menu index (0 automatic).
    std::function<void(int index)> saveLanguage;
    // Sets the relaunch flag and asks the app to quit.
    std::function<void()> relaunch;
    // Runs the user's version check; the completion says whether a newer
    // version is on offer (false when the check failed).
    std::function<void(std::function<void(bool)>)> checkForUpdate;
    std::function<void(const QString& address)> openAddress;
    std::function<void(const QString& clickName)> reportClick;
    QString appVersion;
    QString privacyAddress;
    QString webSiteAddress;
    // The app's toasts (the "newest version" note); none: not shown.
    Toasts* toasts = nullptr;
};

// The setup page: the language row and its popup list.
class JXSettingSoftSetView : public QWidget {
    Q_OBJECT
  public:
    explicit JXSettingSoftSetView(const SettingServices& services, QWidget* parent = nullptr);

    void updateLanguageTitle();
    void languageButtonClicked();
    bool languagePopoverVisible() const { return m_popover && m_popover->isVisible(); }
    // Asks for the restart in the chosen language (from the list).
    void confirmLanguage(const JXLanguageBaseModel& language);

    JXSettingLanguageModel languageSettingModel;
    QPointer<QLabel> softSetTitleLabel;
    QPointer<LayerView> systemSetBackView;
    QPointer<QLabel> systemSetTitleLabel;
    QPointer<ZVCustomHoverView> langugeBackView;
    QPointer<QLabel> langugeTitleLabel;
    QPointer<DQHoverButton> languageContentButton;
    QPointer<JXLanguageChooseListViewController> popoverContentVC;

  private:
    const SettingServices& m_services;
    QPointer<QWidget> m_popover;
};

// The about page: the version, the update check and the two links.
class JXSettingAboutView : public QWidget {
    Q_OBJECT
  public:
    explicit JXSettingAboutView(const SettingServices& services, QWidget* parent = nullptr);

    void updateAction();
    void privacyButtonClicked();
    void webButtonClicked();
    // "Version v1.4.2".
    static QString versionText(const QString& version);

    QPointer<QLabel> iconView;
    QPointer<QLabel> versionLabel;
    QPointer<DQHoverButton> updateButton;
    QPointer<DQHoverButton> privacyButton;
    QPointer<DQHoverButton> webButton;

  private:
    const SettingServices& m_services;
};

class JXSettingWindowController : public ZVNoTitleBarBaseWindow {
    Q_OBJECT
  public:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 440;

    explicit JXSettingWindowController(SettingServices services, QWidget* parent = nullptr);
    ~JXSettingWindowController() override;

    // Shows the window and refreshes the language title.
    void showWindow();
    std::optional<int> selectedItemIndex() const { return m_selectedItemIndex; }
    void selectTab(int index);
    void closeButtonclicked() { close(); }

    JXSettingSoftSetView* settingView();
    JXSettingAboutView* aboutView();
    QWidget* currentView() const { return m_currentView; }

    QPointer<LayerView> mainBackView;
    QPointer<QLabel> titleLabel;
    QPointer<LayerView> leftView;
    QPointer<LayerView> rightView;
    QPointer<DQHoverButton> closeButton;
    QPointer<QListView> tableView;

  private:
    void tableViewSelectionDidChange();

    SettingServices m_services;
    TabItemModel* m_model = nullptr;
    std::optional<int> m_selectedItemIndex;
    QPointer<QWidget> m_currentView;
    QPointer<JXSettingSoftSetView> m_settingView;
    QPointer<JXSettingAboutView> m_aboutView;
    bool m_selecting = false;
};

}  // namespace trimbly
