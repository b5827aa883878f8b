// The game store tab: the filter bar above a grid of game tiles, the chosen
// tag's games loaded 20 at a time, the next page when the grid reaches its
// bottom.
#pragma once

#include <QPointer>
#include <QWidget>

#include "Main/GameList/catalogueActions.h"
#include "services/catalogue/gameStoreFeed.h"

class CommonNetErrorView;
class GameGridView;
class MineGameListItem;
class QLabel;
class ZVAllGameTopSegmentView;
class ZVLoadingMsgView;

class ZVAllGameRootViewController : public QWidget {
    Q_OBJECT
  public:
    explicit ZVAllGameRootViewController(CatalogueActions actions, QWidget* parent = nullptr);
    ~ZVAllGameRootViewController() override;

    GameStoreFeed* feed() { return &m_feed; }
    GameGridView* collectionView() const { return m_grid; }
    ZVAllGameTopSegmentView* topsegmentView() const { return m_segment; }
    MineGameListItem* tileDelegate() const { return m_delegate; }
    CommonNetErrorView* netErrorView() const;
    QLabel* emptyLabel() const { return m_empty; }
    bool isShowingLoading() const;

    // From the acceleration manager (the main window connects them).
    void acceleratorStatusDidChange(bool on, qint64 gameId);
    void acceleratorDurationDidChange(const QString& durationText);

    // Asks for the next page when the grid is scrolled to its very bottom.
    void checkLoadMore();

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void viewDidLoad();
    void showToast(const QString& text);
    void requestTagList();
    void setLoading(bool loading);
    void updateEmpty();

    CatalogueActions m_actions;
    GameStoreFeed m_feed;
    ZVAllGameTopSegmentView* m_segment = nullptr;
    GameGridView* m_grid = nullptr;
    MineGameListItem* m_delegate = nullptr;
    QLabel* m_empty = nullptr;
    QPointer<CommonNetErrorView> m_netError;
    QPointer<ZVLoadingMsgView> m_loading;
    bool m_loaded = false;
};
