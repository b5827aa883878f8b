// The game tile: drawn by this delegate for every row of a game list (the my
// games row and grid, the store, the search results), so a long list keeps no
// widget per game and a reused tile shows only what its row holds. The state
// comes from the row (accelerating, liked, running time) and the pointer
// (over the tile, over one of its buttons).
#pragma once

#include <QPersistentModelIndex>
#include <QPoint>
#include <QPointer>
#include <QStyledItemDelegate>
#include <optional>

class GameListModel;
class QAbstractItemView;
namespace trimbly {
class GameImageLoader;
}
struct CatalogueActions;

class MineGameListItem : public QStyledItemDelegate {
    Q_OBJECT
  public:
    enum class UIState { accNormal, accHover, unaccNormal, unaccHover };
    enum class ShowStyle { large, small };
    enum class OriginFromType { home, mine, gameStore };
    enum class Action { accelerate, stop, zone, like, remove };

    // The tiles' pictures come from `images`, which outlives the delegate.
    MineGameListItem(trimbly::GameImageLoader& images, ShowStyle style, OriginFromType from,
                     bool showsActionButtons, QAbstractItemView* view);

    static QSize tileSize(ShowStyle style);
    static UIState uiState(bool accelerating, bool hover);
    // The click event of an action from a tile at `from`; empty for stop.
    static QString clickEventName(Action action, OriginFromType from);

    OriginFromType from() const { return m_from; }
    ShowStyle showStyle() const { return m_style; }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where a tile's buttons are, for its state (tests click them).
    struct Layout {
        QRectF picture;
        QRectF accelerate;
        QRectF stop;
        QRectF zone;
        QRectF remove;
        QRectF like;
    };
    Layout layoutFor(const QRect& cell) const;
    // The button under a point of a tile in a state; none: the tile itself.
    std::optional<Action> actionAt(const QRect& cell, const QModelIndex& index, const QPoint& point) const;

    bool eventFilter(QObject* watched, QEvent* event) override;

  signals:
    void actionTriggered(MineGameListItem::Action action, const QModelIndex& index);
    // A click on a game tile outside its buttons: open the game's page.
    void opened(const QModelIndex& index);
    void addTileClicked();

  private:
    void paintAddTile(QPainter* painter, const QRectF& tile, bool hover) const;

    trimbly::GameImageLoader& m_images;
    ShowStyle m_style;
    OriginFromType m_from;
    bool m_showsActions;
    QPointer<QWidget> m_viewport;
    QPersistentModelIndex m_hoverIndex;
    QPoint m_hoverPoint;
};

// The tiles of the store and the search results: a click opens the game's
// page, the accelerate button starts it (with its click event), stop stops.
void connectBrowsingTiles(MineGameListItem* delegate, GameListModel* model, const CatalogueActions& actions,
                          QObject* context);
