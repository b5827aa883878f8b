// The search results page laid over the main window's content: the
// matching games as small tiles under a count, or an empty state that
// invites the user to name the missing game.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "Main/GameList/catalogueActions.h"
#include "services/catalogue/gameStoreFeed.h"

class GameGridView;
class MineGameListItem;
class QLabel;
class QPushButton;
class ZVLoadingMsgView;

class ZVSearchResultViewController : public QWidget {
    Q_OBJECT
  public:
    explicit ZVSearchResultViewController(CatalogueActions actions, QWidget* parent = nullptr);
    ~ZVSearchResultViewController() override;

    // The search box's Return: shows the page and searches (or shows the
    // empty result at once for text the service would not match).
    void runSearch(const QString& text);
    void closeSearch();
    std::function<void()> searchViewCloseBlock;
    // The tell-us links: open the submission form (the main window sets it).
    std::function<void()> showSubmitWindow;

    SearchFeed* feed() { return &m_feed; }
    GameGridView* collectionView() const { return m_grid; }
    MineGameListItem* tileDelegate() const { return m_delegate; }
    QLabel* gameCountLabel() const { return m_count; }
    QWidget* searchEmptyView() const { return m_empty; }
    QPushButton* tellUsButton() const { return m_tellUs; }
    QPushButton* searchEmptySubmitButton() const { return m_emptySubmit; }
    QPushButton* backButton() const { return m_back; }
    bool isShowingLoading() const;

    void acceleratorStatusDidChange(bool on, qint64 gameId);
    void acceleratorDurationDidChange(const QString& durationText);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void showResults(int count);
    void updateGameCount(int count);
    void setLoading(bool loading);

    CatalogueActions m_actions;
    SearchFeed m_feed;
    QPushButton* m_back = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_tellUsText = nullptr;
    QPushButton* m_tellUs = nullptr;
    QWidget* m_empty = nullptr;
    QWidget* m_body = nullptr;
    QPushButton* m_emptySubmit = nullptr;
    GameGridView* m_grid = nullptr;
    MineGameListItem* m_delegate = nullptr;
    QPointer<ZVLoadingMsgView> m_loading;
};
