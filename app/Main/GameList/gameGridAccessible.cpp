/*
 * Shows a game list view to assistive technology as a list, with an item for each row and a button
 * for each action its delegate offers there. GridAccessible makes tiles on demand and keeps their
 * ids by row; a tile keeps its buttons' ids by action. Both kinds of child build on TilePlace,
 * which asks the view and its MineGameListItem delegate for geometry, focus and presses at the
 * time of each call, so no tile state is copied. The children are registered with QAccessible when
 * made, and whoever made them deletes them by id. The factory at the end has to be installed
 * before Qt can find any of this.
 */
#include "Main/GameList/gameGridAccessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWindow>

#include <optional>

#include "Main/GameList/gameGridView.h"
#include "Main/GameList/mineGameListItem.h"
#include "services/catalogue/gameListModel.h"

namespace trimbly {

namespace {

// Null stands for a missing view as well as for a view with another kind of delegate, so callers
// test one pointer for both.
MineGameListItem* tileDelegate(const QAbstractItemView* view) {
    return view ? qobject_cast<MineGameListItem*>(view->itemDelegate()) : nullptr;
}

// The rectangle is in viewport coordinates; a tile that is only partly scrolled in counts as
// visible.
bool visibleInViewport(const QAbstractItemView* view, const QRect& inViewport) {
    return view->isVisible() && view->viewport()->rect().intersects(inViewport);
}

// What a tile and its buttons share on the bus: a place in a tile of the
// view, focused while the keyboard is on it, pressed by the bus's action.
class TilePlace : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    // The persistent index follows its row through insertions and moves, and turns invalid when
    // the row is removed.
    TilePlace(QAbstractItemView* view, const QPersistentModelIndex& index) : m_view(view), m_index(index) {}

    // Tiles and buttons are only painted, so there is no QObject behind them; that is why they are
    // registered by hand and found by id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    void setText(QAccessible::Text, const QString&) override {}
    // Accessible rectangles are in screen coordinates. Validity comes first because
    // placeInViewport uses the view and the delegate without checking them.
    QRect rect() const override {
        return isValid() ? QRect(m_view->viewport()->mapToGlobal(placeInViewport().topLeft()),
                                 placeInViewport().size())
                         : QRect();
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        const auto* delegate = tileDelegate(m_view);
        // The keyboard's place must match exactly: with no button chosen both sides are empty and
        // the tile is focused; with zone chosen only the zone button is, and its tile is not.
        s.focused = m_view->hasFocus() && m_view->currentIndex() == m_index && delegate != nullptr &&
                    delegate->keyboardAction() == keyboardAction();
        // The whole tile's rectangle is tested for buttons too, so a tile and its buttons agree on
        // being off screen.
        if (!visibleInViewport(m_view, m_view->visualRect(m_index))) {
            s.invisible = true;
            s.offscreen = true;
        }
        return s;
    }
    // The caller reads the result back as a QAccessibleActionInterface, a second base at another
    // address than the first, so the cast must be made here before the type is lost.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Checked at the moment of the press: an accelerate button still held by a client after
        // its game started accelerating is no longer valid, and pressing it does nothing.
        if (name == pressAction() && isValid() && tileDelegate(m_view) != nullptr) {
            press(*tileDelegate(m_view));
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    const QPersistentModelIndex& index() const { return m_index; }

  protected:
    // Where it is in the view's viewport, what the keyboard is on when it is
    // focused (none: the tile itself), and what pressing it does.
    virtual QRect placeInViewport() const = 0;
    virtual std::optional<MineGameListItem::Action> keyboardAction() const = 0;
    virtual void press(MineGameListItem& delegate) = 0;

    // Becomes null when the view is destroyed, which makes an interface that outlives it report
    // itself invalid.
    QPointer<QAbstractItemView> m_view;
    QPersistentModelIndex m_index;
};

// One of a tile's buttons.
class TileButtonAccessible : public TilePlace {
  public:
    TileButtonAccessible(QAbstractItemView* view, const QPersistentModelIndex& index,
                         MineGameListItem::Action action)
        : TilePlace(view, index), m_action(action) {}

    // A button lives only as long as its action is offered, so validity changes with the model's
    // data: when a game starts accelerating, its accelerate button turns invalid and stop becomes
    // valid.
    bool isValid() const override {
        const auto* delegate = tileDelegate(m_view);
        return delegate != nullptr && m_index.isValid() && delegate->actionsOf(m_index).contains(m_action);
    }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || (t != QAccessible::Name && t != QAccessible::Description)) {
            return {};
        }
        // The liked flag is read on each call, so the heart's name switches between liking and
        // unliking with the model.
        return MineGameListItem::actionName(m_action, m_index.data(Qt::DisplayRole).toString(),
                                            m_index.data(GameListModel::LikedRole).toBool());
    }

    MineGameListItem::Action action() const { return m_action; }

  protected:
    QRect placeInViewport() const override {
        // The delegate lays a tile out from its cell, so the cell's rectangle goes in. rect() has
        // called isValid by now, which rules out a null delegate.
        return tileDelegate(m_view)->actionRect(m_view->visualRect(m_index), m_action).toRect();
    }
    std::optional<MineGameListItem::Action> keyboardAction() const override { return m_action; }
    void press(MineGameListItem& delegate) override { delegate.trigger(m_action, m_index); }

  private:
    MineGameListItem::Action m_action;
};

// A tile: a list item named after its game, its buttons inside it.
class TileAccessible : public TilePlace {
  public:
    using TilePlace::TilePlace;
    // QAccessible holds the registered buttons, not this hash, so they have to be deleted by id or
    // they would outlast their tile.
    ~TileAccessible() override {
        for (const QAccessible::Id id : std::as_const(m_buttons)) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    // No delegate is needed here: under another delegate the tile is still a named item, just
    // without buttons.
    bool isValid() const override { return m_view && m_index.isValid(); }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view); }
    int childCount() const override { return static_cast<int>(actions().size()); }
    QAccessibleInterface* child(int at) const override {
        const QList<MineGameListItem::Action> list = actions();
        if (at < 0 || at >= list.size()) {
            return nullptr;
        }
        // Kept by action, not by position: position 0 is accelerate on an idle tile and stop on an
        // accelerating one, and those must not share an object.
        const int key = static_cast<int>(list.at(at));
        if (const auto it = m_buttons.constFind(key); it != m_buttons.constEnd()) {
            return QAccessible::accessibleInterface(*it);
        }
        auto* button = new TileButtonAccessible(m_view, m_index, list.at(at));
        m_buttons.insert(key, QAccessible::registerAccessibleInterface(button));
        return button;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* button = dynamic_cast<const TileButtonAccessible*>(child);
        // An action the tile has stopped offering is not in the list, so its button also gives -1.
        return button ? static_cast<int>(actions().indexOf(button->action())) : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i) {
            // Goes through child(), so a hit test makes the buttons that do not exist yet.
            QAccessibleInterface* c = child(i);
            if (c && c->rect().contains(x, y)) {
                return c;
            }
        }
        return nullptr;
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) {
            return {};
        }
        return m_index.data(Qt::DisplayRole).toString();
    }

  protected:
    QRect placeInViewport() const override { return m_view->visualRect(m_index); }
    std::optional<MineGameListItem::Action> keyboardAction() const override { return std::nullopt; }
    void press(MineGameListItem& delegate) override { delegate.open(m_index); }

  private:
    QList<MineGameListItem::Action> actions() const {
        const auto* delegate = tileDelegate(m_view);
        return delegate ? delegate->actionsOf(m_index) : QList<MineGameListItem::Action>{};
    }

    // Mutable because child() is const in Qt's interface but fills this on first use.
    mutable QHash<int, QAccessible::Id> m_buttons;
};

QAccessibleInterface* TileButtonAccessible::parent() const {
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(m_view);
    // The tile is looked up by its present row each time, so the button keeps no pointer to a tile
    // that the grid may have replaced.
    return grid && m_index.isValid() ? grid->child(m_index.row()) : nullptr;
}

// The view: a list of tiles.
class GridAccessible : public QAccessibleWidget {
  public:
    explicit GridAccessible(QAbstractItemView* view) : QAccessibleWidget(view, QAccessible::List) {}
    ~GridAccessible() override { forget(); }

    int childCount() const override {
        const auto* model = view()->model();
        return model ? model->rowCount() : 0;
    }
    QAccessibleInterface* child(int row) const override {
        const auto* model = view()->model();
        if (model == nullptr || row < 0 || row >= model->rowCount()) {
            return nullptr;
        }
        const QModelIndex index = model->index(row, 0);
        if (const auto it = m_tiles.constFind(row); it != m_tiles.constEnd()) {
            auto* tile = static_cast<TileAccessible*>(QAccessible::accessibleInterface(*it));
            // The row is only a key. After an insertion at the top, the tile kept under row 0 has
            // an index that now says row 1, so it is deleted and a fresh one is made for row 0.
            if (tile && tile->index() == index) {
                return tile;
            }
            QAccessible::deleteAccessibleInterface(*it);
            m_tiles.remove(row);
        }
        auto* tile = new TileAccessible(view(), QPersistentModelIndex(index));
        m_tiles.insert(row, QAccessible::registerAccessibleInterface(tile));
        return tile;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* tile = dynamic_cast<const TileAccessible*>(child);
        // The row comes from the tile's own index rather than from the key it is kept under, so it
        // is right after rows have moved.
        return tile && tile->index().isValid() ? tile->index().row() : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The point arrives in screen coordinates, while indexAt expects the viewport's.
        const QPoint point = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(point);
        return index.isValid() ? child(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        if (!view()->hasFocus() || !view()->currentIndex().isValid()) {
            return nullptr;
        }
        QAccessibleInterface* tile = child(view()->currentIndex().row());
        const auto* delegate = tileDelegate(view());
        // With a button chosen, the focus is that button inside the tile; if none of them reports
        // it, the tile itself is the answer.
        if (tile && delegate && delegate->keyboardAction()) {
            for (int i = 0; i < tile->childCount(); ++i) {
                if (tile->child(i)->state().focused) {
                    return tile->child(i);
                }
            }
        }
        return tile;
    }

  private:
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }
    void forget() {
        for (const QAccessible::Id id : std::as_const(m_tiles)) {
            QAccessible::deleteAccessibleInterface(id);
        }
        m_tiles.clear();
    }

    mutable QHash<int, QAccessible::Id> m_tiles;
};

}  // namespace

QAccessibleInterface* gameGridAccessibleFactory(const QString& className, QObject* object) {
    // Qt offers every accessible object's class name to the factories; null leaves the object to
    // the others. The widget test backs the static cast.
    if (className == QLatin1String("GameGridView") && object && object->isWidgetType()) {
        return new GridAccessible(static_cast<GameGridView*>(object));
    }
    return nullptr;
}

void installGameGridAccessibility() {
    // A function's static is initialised on the first call only, so each new view can call this
    // and a single factory is installed.
    static const bool installed = [] {
        QAccessible::installFactory(gameGridAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace trimbly
