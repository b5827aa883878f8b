// The my games tab: the advertisement carousel and the my-games box over one
// row of at most four large tiles (folded), or a grid of every game as small
// tiles under a bar with the back button and the count (unfolded). While
// acceleration is on, the accelerating game is the first tile and shows the
// running time.
#pragma once

#include <QPointer>
#include <QWidget>

#include "Main/GameList/catalogueActions.h"
#include "services/catalogue/myGamesFeed.h"

class GameGridView;
class KWCycleScrollView;
class MineGameListItem;
class QLabel;
class QPushButton;

class AccGamesListViewController : public QWidget {
    Q_OBJECT
  public:
    explicit AccGamesListViewController(CatalogueActions actions, QWidget* parent = nullptr);

    MyGamesFeed* feed() { return &m_feed; }
    GameGridView* collectionView1() const { return m_row; }
    GameGridView* collectionView2() const { return m_grid; }
    MineGameListItem* rowDelegate() const { return m_rowDelegate; }
    MineGameListItem* gridDelegate() const { return m_gridDelegate; }
    KWCycleScrollView* bannerView() const { return m_banner; }
    QWidget* bannerDefaultImg() const { return m_bannerDefault; }
    QWidget* myGameGroupView() const { return m_myGames; }
    QLabel* myGameCountLabel() const { return m_myGameCount; }
    QLabel* gameCountLabel() const { return m_gameCount; }
    QPushButton* backBtn() const { return m_back; }
    bool unfold() const { return m_unfold; }

    // The acceleration entry added a game: show the stored list again.
    void reloadGames();
    void setUnfold(bool unfold);
    // One vertical wheel step of the page (negative: downward).
    void handleWheel(double deltaY);

    // From the acceleration manager (the main window connects them).
    void acceleratorStatusDidChange(bool on, qint64 gameId);
    void acceleratorDurationDidChange(const QString& durationText);
    // The game page is laid over this page, or taken away again.
    void hideContent();
    void showContent();

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void viewDidLoad();
    void gotoMyGameAction();
    void bannerClicked(int index);
    void updateCounts(int count);
    void placeViews();
    void connectTiles(MineGameListItem* delegate, GameListModel* model);

    CatalogueActions m_actions;
    MyGamesFeed m_feed;
    QWidget* m_top = nullptr;
    QWidget* m_bannerBg = nullptr;
    QWidget* m_bannerDefault = nullptr;
    KWCycleScrollView* m_banner = nullptr;
    QWidget* m_myGames = nullptr;
    QLabel* m_myGameTitle = nullptr;
    QLabel* m_myGameCount = nullptr;
    QWidget* m_bar = nullptr;
    QPushButton* m_back = nullptr;
    QLabel* m_gameCount = nullptr;
    GameGridView* m_row = nullptr;
    GameGridView* m_grid = nullptr;
    MineGameListItem* m_rowDelegate = nullptr;
    MineGameListItem* m_gridDelegate = nullptr;
    bool m_unfold = false;
    bool m_loaded = false;
};
