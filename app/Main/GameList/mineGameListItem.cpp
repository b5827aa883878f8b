#include "Main/GameList/mineGameListItem.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QToolTip>

#include "Common/appStyle.h"
#include "Common/gameImageLoader.h"
#include "Main/GameList/catalogueActions.h"
#include "Main/GameList/catalogueTexts.h"
#include "services/catalogue/gameListModel.h"
#include "services/report/dataUploadManager.h"

using trimbly::appColor;
using trimbly::AppStyle;

namespace {

constexpr int kGap = 8;  // around each tile inside its cell

QColor hexColor(quint32 rgb, double alpha = 1.0) {
    QColor color(QRgb(0xFF000000 | rgb));
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// The picture scaled to cover the rectangle and cropped in the middle.
void drawCover(QPainter* painter, const QRectF& target, const QPixmap& pixmap) {
    const QSizeF size = pixmap.size();
    const double scale = std::max(target.width() / size.width(), target.height() / size.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    const QRectF source((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2,
                        shown.width(), shown.height());
    painter->drawPixmap(target, pixmap, source);
}

// The picture cropped to the tile with its rounded corners, made once per
// picture and size: scrolling then only copies pixels.
QPixmap roundedCover(trimbly::GameImageLoader& images, const QString& url, const QSize& size) {
    const QString key = QStringLiteral("tile:%1x%2:%3").arg(size.width()).arg(size.height()).arg(url);
    QPixmap cover;
    if (QPixmapCache::find(key, &cover)) {
        return cover;
    }
    const QPixmap pixmap = images.pixmap(url);
    if (pixmap.isNull()) {
        return {};
    }
    cover = QPixmap(size);
    cover.fill(Qt::transparent);
    QPainter painter(&cover);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 12, 12);
    painter.setClipPath(clip);
    drawCover(&painter, QRectF(QPointF(0, 0), QSizeF(size)), pixmap);
    painter.end();
    QPixmapCache::insert(key, cover);
    return cover;
}

QString initials(const QString& name) {
    QString out;
    for (const QString& word : name.split(' ', Qt::SkipEmptyParts)) {
        if (word.at(0).isLetterOrNumber()) {
            out.append(word.at(0).toUpper());
        }
        if (out.size() == 2) {
            break;
        }
    }
    return out;
}

void drawRoundButton(QPainter* painter, const QRectF& rect, const QString& glyph, bool hover, bool on) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(on ? appColor(AppStyle::Role::accent, hover ? 1.0 : 0.85)
                         : QColor(0, 0, 0, hover ? 170 : 120));
    painter->drawEllipse(rect);
    painter->setPen(appColor(AppStyle::Role::text));
    QFont font = painter->font();
    font.setPixelSize(static_cast<int>(rect.height() * 0.45));
    painter->setFont(font);
    painter->drawText(rect, Qt::AlignCenter, glyph);
}

}  // namespace

MineGameListItem::MineGameListItem(trimbly::GameImageLoader& images, ShowStyle style, OriginFromType from,
                                   bool showsActionButtons, QAbstractItemView* view)
    : QStyledItemDelegate(view),
      m_images(images),
      m_style(style),
      m_from(from),
      m_showsActions(showsActionButtons) {
    view->setMouseTracking(true);
    view->viewport()->setAttribute(Qt::WA_Hover);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    m_viewport = view->viewport();
    view->viewport()->installEventFilter(this);
    // A picture that arrives repaints the tiles; cheap, as only visible rows paint.
    connect(&m_images, &trimbly::GameImageLoader::finished, view->viewport(),
            [viewport = view->viewport()] { viewport->update(); });
}

QSize MineGameListItem::tileSize(ShowStyle style) {
    return style == ShowStyle::large ? QSize(220, 296) : QSize(168, 224);
}

MineGameListItem::UIState MineGameListItem::uiState(bool accelerating, bool hover) {
    if (accelerating) {
        return hover ? UIState::accHover : UIState::accNormal;
    }
    return hover ? UIState::unaccHover : UIState::unaccNormal;
}

QString MineGameListItem::clickEventName(Action action, OriginFromType from) {
    const int column = static_cast<int>(from);
    switch (action) {
        case Action::accelerate: {
            const char* names[] = {"homepage_game_acct_click", "exclusive_game_acct_click",
                                   "libraries_game_acct_click"};
            return QString::fromLatin1(names[column]);
        }
        case Action::zone: {
            const char* names[] = {"homepage_game_area_click", "exclusive_game_area_click",
                                   "libraries_exclusive_game_area_click"};
            return QString::fromLatin1(names[column]);
        }
        case Action::like: {
            const char* names[] = {"homepage_game_like_click", "exclusive_game_like_click",
                                   "libraries_exclusive_game_like_click"};
            return QString::fromLatin1(names[column]);
        }
        case Action::remove: {
            const char* names[] = {"homepage_game_delete_click", "exclusive_game_delete_click",
                                   "homepage_game_delete_click"};
            return QString::fromLatin1(names[column]);
        }
        case Action::stop:
            break;
    }
    return {};
}

QSize MineGameListItem::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return tileSize(m_style) + QSize(2 * kGap, 2 * kGap);
}

MineGameListItem::Layout MineGameListItem::layoutFor(const QRect& cell) const {
    Layout layout;
    const QRectF tile = QRectF(cell).adjusted(kGap, kGap, -kGap, -kGap);
    layout.picture = tile.adjusted(2, 2, -2, -2);
    const QPointF centre = layout.picture.center();
    const double accSide = m_style == ShowStyle::large ? 76 : 60;
    layout.accelerate = QRectF(centre.x() - accSide / 2, centre.y() - accSide / 2, accSide, accSide);
    const double stopW = m_style == ShowStyle::large ? 120 : 96;
    layout.stop = QRectF(centre.x() - stopW / 2, centre.y() - 18, stopW, 36);
    const double side = m_style == ShowStyle::large ? 40 : 32;
    const double top = layout.picture.top() + 12;
    layout.zone = QRectF(layout.picture.left() + 16, top, side, side);
    layout.remove = QRectF(centre.x() - side / 2, top, side, side);
    layout.like = QRectF(layout.picture.right() - 16 - side, top, side, side);
    return layout;
}

std::optional<MineGameListItem::Action> MineGameListItem::actionAt(const QRect& cell,
                                                                   const QModelIndex& index,
                                                                   const QPoint& point) const {
    if (index.data(GameListModel::AddTileRole).toBool()) {
        return std::nullopt;
    }
    const Layout layout = layoutFor(cell);
    const bool accelerating = index.data(GameListModel::AcceleratingRole).toBool();
    const bool liked = index.data(GameListModel::LikedRole).toBool();
    // Only what the hover state shows can be pressed (the pointer is over the tile).
    const UIState state = uiState(accelerating, true);
    if (m_showsActions) {
        if (layout.zone.contains(point)) {
            return Action::zone;
        }
        if (state == UIState::unaccHover && layout.remove.contains(point)) {
            return Action::remove;
        }
        if (state == UIState::unaccHover && layout.like.contains(point)) {
            return Action::like;
        }
        (void)liked;
    }
    if (state == UIState::accHover && layout.stop.contains(point)) {
        return Action::stop;
    }
    if (state == UIState::unaccHover && layout.accelerate.contains(point)) {
        return Action::accelerate;
    }
    return std::nullopt;
}

void MineGameListItem::paintAddTile(QPainter* painter, const QRectF& tile, bool hover) const {
    QPainterPath path;
    path.addRoundedRect(tile, 16, 16);
    painter->fillPath(path, appColor(AppStyle::Role::panelRaised));
    if (hover) {
        painter->setPen(QPen(appColor(AppStyle::Role::text, 0.1), 1));
        painter->drawPath(path);
    }
    const QPointF centre = tile.center() - QPointF(0, 18);
    painter->setPen(QPen(appColor(AppStyle::Role::text, hover ? 0.9 : 0.6), 3, Qt::SolidLine, Qt::RoundCap));
    painter->drawLine(centre - QPointF(16, 0), centre + QPointF(16, 0));
    painter->drawLine(centre - QPointF(0, 16), centre + QPointF(0, 16));
    QFont font = painter->font();
    font.setPixelSize(14);
    painter->setFont(font);
    painter->setPen(appColor(AppStyle::Role::muted));
    painter->drawText(QRectF(tile.left() + 8, centre.y() + 30, tile.width() - 16, 40),
                      Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                      catalogueText("kw_app_store_add_game_tip_title"));
}

void MineGameListItem::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const bool hover = option.state.testFlag(QStyle::State_MouseOver);
    const QRectF tile = QRectF(option.rect).adjusted(kGap, kGap, -kGap, -kGap);
    if (index.data(GameListModel::AddTileRole).toBool()) {
        paintAddTile(painter, tile, hover);
        painter->restore();
        return;
    }
    const Layout layout = layoutFor(option.rect);
    const bool accelerating = index.data(GameListModel::AcceleratingRole).toBool();
    const bool liked = index.data(GameListModel::LikedRole).toBool();
    const UIState state = uiState(accelerating, hover);
    const QString name = index.data(Qt::DisplayRole).toString();
    const QString imageUrl = index.data(GameListModel::ImageUrlRole).toString();

    // Frame: coloured by state, with the running acceleration's gradient border.
    QPainterPath frame;
    frame.addRoundedRect(tile, 14, 14);
    if (state == UIState::accNormal) {
        painter->fillPath(frame, hexColor(0x84DCF5, 0.24));
        QLinearGradient border(tile.topLeft(), tile.bottomRight());
        border.setColorAt(0, hexColor(0x97A0F8));
        border.setColorAt(1, hexColor(0x9CF0DC));
        painter->setPen(QPen(QBrush(border), 2));
        painter->drawPath(frame);
    } else if (state != UIState::unaccNormal) {
        painter->fillPath(frame, hexColor(0xFFFFFF, 0.05));
    }

    // Picture, or the placeholder while it loads and when it failed.
    QPainterPath picture;
    picture.addRoundedRect(layout.picture, 12, 12);
    const QPixmap cover = roundedCover(m_images, imageUrl, layout.picture.size().toSize());
    if (!cover.isNull()) {
        painter->drawPixmap(layout.picture.topLeft(), cover);
    }
    painter->setClipPath(picture);
    if (cover.isNull()) {
        painter->fillRect(layout.picture, appColor(AppStyle::Role::panelRaised));
        QFont font = painter->font();
        font.setPixelSize(m_style == ShowStyle::large ? 44 : 32);
        font.setBold(true);
        painter->setFont(font);
        painter->setPen(appColor(AppStyle::Role::text, 0.18));
        painter->drawText(layout.picture.adjusted(0, 0, 0, -layout.picture.height() / 4), Qt::AlignCenter,
                          initials(name));
    }
    painter->fillRect(layout.picture, QColor(0, 0, 0, hover ? 102 : 51));

    // Name over a dark gradient at the bottom.
    const double gradientHeight = m_style == ShowStyle::large ? 120 : 80;
    const QRectF nameArea(layout.picture.left(), layout.picture.bottom() - gradientHeight,
                          layout.picture.width(), gradientHeight);
    QLinearGradient shade(nameArea.topLeft(), nameArea.bottomLeft());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor(0, 0, 0, 190));
    painter->fillRect(nameArea, shade);
    QFont nameFont = painter->font();
    nameFont.setBold(false);
    nameFont.setPixelSize(m_style == ShowStyle::large ? 16 : 13);
    painter->setFont(nameFont);
    painter->setPen(appColor(AppStyle::Role::text));
    const QRectF nameRect = nameArea.adjusted(12, 0, -12, -12);
    painter->drawText(
        nameRect, Qt::AlignLeft | Qt::AlignBottom,
        QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, static_cast<int>(nameRect.width())));

    // Liked mark in the corner while the pointer is away.
    if (liked && !hover) {
        const QRectF mark(layout.picture.left(), layout.picture.top(), 30, 24);
        QPainterPath corner;
        corner.addRoundedRect(mark, 8, 8);
        painter->fillPath(corner, appColor(AppStyle::Role::accent));
        painter->setPen(appColor(AppStyle::Role::text));
        QFont font = painter->font();
        font.setPixelSize(13);
        painter->setFont(font);
        painter->drawText(mark, Qt::AlignCenter, QStringLiteral("\u2665"));
    }

    const bool overTile = m_hoverIndex == index;
    auto buttonHover = [&](const QRectF& rect) { return overTile && rect.contains(m_hoverPoint); };
    switch (state) {
        case UIState::accNormal: {
            const QString time = index.data(GameListModel::DurationRole).toString();
            if (!time.isEmpty()) {
                QFont font = painter->font();
                font.setPixelSize(13);
                font.setBold(true);
                painter->setFont(font);
                const double w = QFontMetrics(font).horizontalAdvance(time) + 24;
                const QRectF pill(layout.picture.center().x() - w / 2, layout.picture.top() + 12, w, 26);
                QPainterPath path;
                path.addRoundedRect(pill, 10, 10);
                painter->fillPath(path, QColor(0, 0, 0, 150));
                painter->setPen(appColor(AppStyle::Role::success));
                painter->drawText(pill, Qt::AlignCenter, time);
            }
            break;
        }
        case UIState::accHover: {
            QPainterPath path;
            path.addRoundedRect(layout.stop, 8, 8);
            painter->fillPath(path, hexColor(0x4650F0, buttonHover(layout.stop) ? 1.0 : 0.9));
            QFont font = painter->font();
            font.setPixelSize(14);
            painter->setFont(font);
            painter->setPen(appColor(AppStyle::Role::text));
            painter->drawText(layout.stop, Qt::AlignCenter, DQBundle::text("wlm_acc_deatil_stop_acc"));
            if (m_showsActions) {
                drawRoundButton(painter, layout.zone, QStringLiteral("\u25CE"), buttonHover(layout.zone),
                                false);
            }
            break;
        }
        case UIState::unaccHover: {
            QLinearGradient fill(layout.accelerate.topLeft(), layout.accelerate.bottomLeft());
            fill.setColorAt(0, hexColor(0x9CF0DC));
            fill.setColorAt(1, hexColor(0x97A0F8));
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            const double grow = buttonHover(layout.accelerate) ? 3 : 0;
            painter->drawEllipse(layout.accelerate.adjusted(-grow, -grow, grow, grow));
            QFont font = painter->font();
            font.setPixelSize(m_style == ShowStyle::large ? 15 : 13);
            font.setBold(true);
            painter->setFont(font);
            painter->setPen(hexColor(0x141414));
            painter->drawText(layout.accelerate, Qt::AlignCenter, catalogueText("catalogue_accelerate"));
            if (m_showsActions) {
                drawRoundButton(painter, layout.zone, QStringLiteral("\u25CE"), buttonHover(layout.zone),
                                false);
                drawRoundButton(painter, layout.remove, QStringLiteral("\u2715"), buttonHover(layout.remove),
                                false);
                drawRoundButton(painter, layout.like, QStringLiteral("\u2665"), buttonHover(layout.like),
                                liked);
            }
            break;
        }
        case UIState::unaccNormal:
            break;
    }
    painter->restore();
}

bool MineGameListItem::editorEvent(QEvent* event, QAbstractItemModel* model,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    // The pointer is handled by eventFilter on the viewport.
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            return false;
        default:
            return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
}

bool MineGameListItem::eventFilter(QObject* watched, QEvent* event) {
    if (m_viewport.isNull() || watched != m_viewport.data()) {
        return false;
    }
    // While the view is being destroyed its viewport still gets events; the
    // cast fails once only the QWidget part is left.
    auto* view = qobject_cast<QAbstractItemView*>(m_viewport->parentWidget());
    if (view == nullptr) {
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint point = mouse->position().toPoint();
            const QModelIndex index = view->indexAt(point);
            if (m_hoverIndex != index || m_hoverPoint != point) {
                m_hoverIndex = index;
                m_hoverPoint = point;
                view->viewport()->update();
            }
            return false;
        }
        case QEvent::Leave:
            m_hoverIndex = QPersistentModelIndex();
            view->viewport()->update();
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Tiles are not selected: a click opens or acts on release.
            return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) {
                return false;
            }
            const QPoint point = mouse->position().toPoint();
            const QModelIndex index = view->indexAt(point);
            if (!index.isValid()) {
                return true;
            }
            const QRect cell = view->visualRect(index);
            if (!QRectF(cell).adjusted(kGap, kGap, -kGap, -kGap).contains(point)) {
                return true;  // the gap between tiles
            }
            if (index.data(GameListModel::AddTileRole).toBool()) {
                emit addTileClicked();
            } else if (const auto action = actionAt(cell, index, point)) {
                emit actionTriggered(*action, index);
            } else {
                emit opened(index);
            }
            return true;
        }
        default:
            return false;
    }
}

bool MineGameListItem::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && !index.data(GameListModel::AddTileRole).toBool()) {
        QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view, option.rect);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void connectBrowsingTiles(MineGameListItem* delegate, GameListModel* model, const CatalogueActions& actions,
                          QObject* context) {
    QObject::connect(
        delegate, &MineGameListItem::opened, context, [model, actions](const QModelIndex& index) {
            if (const ZVGameInfo* game = model->gameAt(index.row()); game && actions.accelerateGame) {
                actions.accelerateGame(*game, true);
            }
        });
    QObject::connect(delegate, &MineGameListItem::actionTriggered, context,
                     [model, actions, delegate](MineGameListItem::Action action, const QModelIndex& index) {
                         const ZVGameInfo* game = model->gameAt(index.row());
                         if (game == nullptr) {
                             return;
                         }
                         if (action == MineGameListItem::Action::accelerate) {
                             actions.reportClick(MineGameListItem::clickEventName(action, delegate->from()));
                             if (actions.accelerateGame) {
                                 actions.accelerateGame(*game, false);
                             }
                         } else if (action == MineGameListItem::Action::stop && actions.stopAcceleration) {
                             actions.stopAcceleration();
                         }
                     });
}
