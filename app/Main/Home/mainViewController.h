// The main window's content: the left column (user area, the two tabs, the
// customer-service and settings buttons, the decorated lower panel), the
// content area hosting the selected tab's page, the search field's place over
// it with the search results laid over the content area while a search is
// shown, and the account popover opened from the user area.
#pragma once

#include <QListView>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "Common/customHoverButton.h"
#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/zvCustomHoverView.h"
#include "Main/Search/zvMainSearchView.h"
#include "Main/Search/zvSearchResultViewController.h"
#include "Main/UserCenter/jxUserCenterViewController.h"
#include "Main/avatarView.h"
#include "Main/tabItemModel.h"

class DataUploadManager;
class ImageDownloader;
class QLabel;
class QMouseEvent;
class ZVUserManager;

namespace trimbly {

class Toasts;

// The tabs, by raw value.
enum class MainItemType { allGame = 0, myAccGame = 1 };
QString mainItemTitle(MainItemType type);

// What the main window needs of the app, handed in by its maker.
struct MainWindowServices {
    ZVUserManager* users = nullptr;
    // The search field's click event goes here (none: not reported).
    DataUploadManager* reports = nullptr;
    // The main window is the toasts' default view.
    Toasts* toasts = nullptr;
    // The member's avatar (none: the placeholder).
    ImageDownloader* avatars = nullptr;
    // True while an acceleration is being prepared or connected: tabs stay.
    std::function<bool()> accelerationStarting;
    // Closes an open game page (the game store replaces it).
    std::function<void()> dismissGamePage;
    std::function<void()> showLogin;
    std::function<void()> openContactPage;
    std::function<void()> showSettings;
    std::function<void()> openLogUpload;
    std::function<void()> signOut;
    std::function<void(const QString& clickName)> reportClick;
    // The tabs' pages (my games, the game store), made once with the window;
    // a tab without a maker shows an empty page of its own.
    std::function<QWidget*(QWidget* parent)> makeMyGamesPage;
    std::function<QWidget*(QWidget* parent)> makeGameStorePage;
    // The search results page, made once with the window; without a maker
    // its tiles open nothing.
    std::function<ZVSearchResultViewController*(QWidget* parent)> makeSearchResultPage;
};

// The clear cover behind an in-window popover: a press on it closes the
// popover (it is what lies outside).
class PopoverCover : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;
    std::function<void()> pressed;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The last pointer position in the main window, for the game tiles' hover.
QPoint mainWindowMouseLocation();

class MainViewController : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 1060;
    static constexpr int kHeight = 680;

    explicit MainViewController(MainWindowServices services, QWidget* parent = nullptr);
    ~MainViewController() override;

    std::optional<int> selectedItemIndex() const { return m_selectedItemIndex; }
    // Switches the page (0 my games, anything else the game store).
    void setSelectedItemIndex(int index);
    // The tab switch other screens ask for: selects and redraws the tabs.
    void selectMainTab(int index);

    void refreshUserUI();
    void showUserInfo();
    void loginAction();
    void chatAction();
    void settingButtonClicked();
    bool popoverVisible() const;

    // The pages of the tabs (their content comes with the catalogue screens).
    QWidget* accGamesListVC() const { return m_accGamesListVC; }
    QWidget* allGameVC() const { return m_allGameVC; }
    QWidget* currentVC() const { return m_currentVC; }
    ZVSearchResultViewController* searchResultVC() const { return m_searchResultVC; }
    JXUserCenterViewController* popoverContentVC() const { return m_popoverContentVC; }
    QWidget* platformSegmentPopover() const { return m_popover; }

    QPointer<LayerView> leftView;
    QPointer<QWidget> contentView;
    QPointer<DQHoverButton> loginBtn;
    QPointer<ZVCustomHoverView> userView;
    QPointer<AvatarView> headerView;
    QPointer<QLabel> nameLabel;
    QPointer<QListView> mainTableView;
    QPointer<CustomHoverButton> chatBtn;
    QPointer<CustomHoverButton> settingButton;
    QPointer<LayerView> leftBottomBackView;
    QPointer<ZVMainSearchView> searchView;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void setupUI();
    void tableViewSelectionDidChange();
    void selectRow(int row);
    void search(const QString& text);
    static void styleIconButton(CustomHoverButton* button, const QString& normal, const QString& hover);

    MainWindowServices m_services;
    TabItemModel* m_tabModel = nullptr;
    std::optional<int> m_selectedItemIndex;
    QPointer<QWidget> m_currentVC;
    QPointer<QWidget> m_accGamesListVC;
    QPointer<QWidget> m_allGameVC;
    QPointer<ZVSearchResultViewController> m_searchResultVC;
    QPointer<QWidget> m_popover;
    QPointer<PopoverCover> m_popoverCover;
    QPointer<JXUserCenterViewController> m_popoverContentVC;
    bool m_restoringSelection = false;
};

}  // namespace trimbly
