// The game tile: drawn by this delegate for every row of a game list (the my
// games row and grid, the store, the search results), so a long list keeps no
// widget per game and a reused tile shows only what its row holds. The state
// comes from the row (accelerating, liked, running time), the pointer (over
// the tile, over one of its buttons) and the keyboard (the view's current tile
// shows what the pointer would show, and Tab steps through its buttons).
#pragma once

#include <QList>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QPointer>
#include <QStyledItemDelegate>
#include <memory>
#include <optional>

class GameListModel;
class QAbstractItemView;
struct CatalogueActions;

namespace trimbly {
class AnimationClock;
class DelegateFrames;
class GameImageLoader;
}  // namespace trimbly

class MineGameListItem : public QStyledItemDelegate {
    Q_OBJECT
  public:
    enum class UIState { accNormal, accHover, unaccNormal, unaccHover };
    enum class ShowStyle { large, small };
    enum class OriginFromType { home, mine, gameStore };
    enum class Action { accelerate, stop, zone, like, remove };

    // The tiles' pictures come from `images` and their motion runs on
    // `clock`; both outlive the delegate.
    MineGameListItem(trimbly::AnimationClock& clock, trimbly::GameImageLoader& images, ShowStyle style,
                     OriginFromType from, bool showsActionButtons, QAbstractItemView* view);
    ~MineGameListItem() override;

    // The tile's size in a cell of the natural width; a wrapping grid widens
    // its cells (and the tiles with them, keeping their shape) so that its
    // columns fill the view's width.
    static QSize tileSize(ShowStyle style);
    static UIState uiState(bool accelerating, bool hover);
    // The click event of an action from a tile at `from`; empty for stop.
    static QString clickEventName(Action action, OriginFromType from);
    // The image of a round action button, by its action, on state (a liked
    // game's like button) and hover.
    static QString actionImageName(Action action, bool on, bool hover);
    // The name of a tile's button as the accessibility bus and tool tips give
    // it, e.g. "Boost Star Legends".
    static QString actionName(Action action, const QString& gameName, bool liked);
    // The logo's scale: 1, and 73/60 under the pointer.
    static constexpr double kLogoHoverScale = 73.0 / 60.0;
    static constexpr double kLogoScaleSeconds = 0.25;

    OriginFromType from() const { return m_from; }
    ShowStyle showStyle() const { return m_style; }
    bool showsActionButtons() const { return m_showsActions; }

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
        QRectF logo;
    };
    Layout layoutFor(const QRect& cell) const;
    Layout layoutFor(const QRect& cell, const QString& stopText) const;
    // The button under a point of a tile in a state; none: the tile itself.
    std::optional<Action> actionAt(const QRect& cell, const QModelIndex& index, const QPoint& point) const;
    // The buttons a tile offers while the pointer (or the keyboard) is on it,
    // in the order Tab visits them.
    QList<Action> actionsOf(const QModelIndex& index) const;
    QRectF actionRect(const QRect& cell, Action action) const;

    // What the keyboard is on inside the view's current tile: a button, or
    // none (the tile itself).
    std::optional<Action> keyboardAction() const { return m_keyAction; }
    // Presses a tile's button, as a click on it does (the accessibility bus
    // and the keyboard use it); an action the tile does not offer does nothing.
    void trigger(Action action, const QModelIndex& index);
    void open(const QModelIndex& index);

    // The logo's scale now for a tile (mid-way while it grows or shrinks).
    double logoScale(const QModelIndex& index) const;

    bool eventFilter(QObject* watched, QEvent* event) override;

  signals:
    void actionTriggered(MineGameListItem::Action action, const QModelIndex& index);
    // A click on a game tile outside its buttons: open the game's page.
    void opened(const QModelIndex& index);
    void addTileClicked();

  private:
    struct ScaleRun {
        QPersistentModelIndex index;
        double from;
        double to;
        double began;
    };

    void paintAddTile(QPainter* painter, const QRectF& tile, bool hover, bool focused) const;
    QAbstractItemView* view() const;
    bool isOnTile(const QModelIndex& index) const;
    // The keyboard is on this tile, and shows it (focus came by the keyboard).
    bool keyboardOn(const QModelIndex& index) const;
    void setPointerTile(const QModelIndex& index);
    void startScale(const QModelIndex& index, double to);
    bool handleKey(QKeyEvent* event);
    void setKeyboardAction(std::optional<Action> action);
    QSize cellSize() const;

    trimbly::AnimationClock& m_clock;
    trimbly::GameImageLoader& m_images;
    ShowStyle m_style;
    OriginFromType m_from;
    bool m_showsActions;
    QPointer<QWidget> m_viewport;
    QPersistentModelIndex m_hoverIndex;
    QPoint m_hoverPoint;
    std::optional<Action> m_keyAction;
    bool m_keyboardShown = false;
    QList<ScaleRun> m_scaleRuns;
    // Frames while a tile animates (its spinner, pulse or logo scale).
    std::unique_ptr<trimbly::DelegateFrames> m_frames;
};

// The tiles of the store and the search results: a click opens the game's
// page, the accelerate button starts it (with its click event), stop stops.
void connectBrowsingTiles(MineGameListItem* delegate, GameListModel* model, const CatalogueActions& actions,
                          QObject* context);
