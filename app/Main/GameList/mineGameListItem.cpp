/*
 * Paints the game tiles of an item view and turns mouse and keyboard input on them into signals.
 * The delegate filters events of the view and of its viewport, and records the tile under the
 * pointer, the button chosen by keyboard and the running logo scalings; paint reads that record
 * together with the model's roles. actionsOf decides which buttons a tile has and layoutFor where
 * they are, for painting, hit tests, tool tips and the accessible buttons alike, so these stay in
 * step. Moving parts read the shared clock and ask m_frames for further frames while they run.
 * connectBrowsingTiles ties the signals to the catalogue's actions.
 */
#include "Main/GameList/mineGameListItem.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QFocusEvent>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <utility>

#include "Common/animationClock.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/delegateFrames.h"
#include "Common/gameImageColor.h"
#include "Common/gameImageLoader.h"
#include "Main/GameAccDetail/gameAccLoadingView.h"
#include "Main/GameAccDetail/zvAccAnimationView.h"
#include "Main/GameList/catalogueActions.h"
#include "Main/GameList/catalogueTexts.h"
#include "services/catalogue/gameListModel.h"
#include "services/report/dataUploadManager.h"

using trimbly::appColor;
using trimbly::appImage;
using trimbly::AppStyle;

namespace {

// Added to the tile in cellSize and taken off again in layoutFor, paint and the release handler,
// so all of them must use this one value: a 168 by 224 tile has a 184 by 240 cell.
constexpr int kGap = 8;  // around each tile inside its cell
// The spinner and the pulse draw 30 frames a second: smooth to the eye, and
// half the repaints of the clock's 60.
constexpr double kFrameSeconds = 1.0 / 30;

QColor hexColor(quint32 rgb, double alpha = 1.0) {
    // The mask makes the colour opaque whatever the top byte holds; the real alpha is set on the
    // next line.
    QColor color(QRgb(0xFF000000 | rgb));
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// The picture scaled to cover the rectangle and cropped in the middle.
void drawCover(QPainter* painter, const QRectF& target, const QPixmap& pixmap) {
    const QSizeF size = pixmap.size();
    // The larger ratio covers both directions. A 400 by 200 picture on a 100 by 100 target gets
    // 0.5, so 200 by 200 of it shows, starting at x 100. The pixmap must not be null, or this
    // divides by zero.
    const double scale = std::max(target.width() / size.width(), target.height() / size.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    const QRectF source((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2,
                        shown.width(), shown.height());
    painter->drawPixmap(target, pixmap, source);
}

// The picture cropped to the tile with its rounded corners, made once per
// picture and size: scrolling then only copies pixels.
QPixmap roundedCover(trimbly::GameImageLoader& images, const QString& url, const QSize& size, qreal ratio) {
    // Size and pixel ratio are part of the key, so a tile that widens with the window, or moves to
    // a denser screen, gets a fresh crop and not a stretched old one.
    const QString key =
        QStringLiteral("tile:%1x%2@%3:%4").arg(size.width()).arg(size.height()).arg(ratio).arg(url);
    QPixmap cover;
    if (QPixmapCache::find(key, &cover)) {
        return cover;
    }
    const QPixmap pixmap = images.pixmap(url);
    // Nothing is cached for a missing picture, so the next paint asks the loader again.
    if (pixmap.isNull()) {
        return {};
    }
    // Made in device pixels: at ratio 2 a 216 by 292 tile gets 432 by 584 of them, while the
    // painter goes on in logical units.
    cover = QPixmap(size * ratio);
    cover.setDevicePixelRatio(ratio);
    cover.fill(Qt::transparent);
    QPainter painter(&cover);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 12, 12);
    painter.setClipPath(clip);
    drawCover(&painter, QRectF(QPointF(0, 0), QSizeF(size)), pixmap);
    // The painter has to let go of the pixmap before the cache takes its copy.
    painter.end();
    QPixmapCache::insert(key, cover);
    return cover;
}

// The picture's main colour, once per picture: clear when it did not load.
std::optional<QColor> mainColourOf(trimbly::GameImageLoader& loader, const QString& url) {
    // Shared by all delegates for the life of the process. Only pictures that loaded are entered,
    // so a failed one can still get its colour if it loads later.
    static QHash<QString, QColor> colours;
    if (const auto it = colours.constFind(url); it != colours.constEnd()) {
        return *it;
    }
    const auto state = loader.state(url);
    // Transparent means there is no colour to show, nullopt that it is not known yet. paint leaves
    // out the fade for both, but only the first is a final answer for now.
    if (state == trimbly::GameImageLoader::State::failed || url.isEmpty()) {
        return QColor(Qt::transparent);
    }
    if (state != trimbly::GameImageLoader::State::loaded) {
        return std::nullopt;
    }
    const QPixmap pixmap = loader.pixmap(url);
    if (pixmap.isNull()) {
        return std::nullopt;
    }
    // The average of a small copy is the average of the picture, near enough,
    // at a fraction of the work.
    const QImage small = pixmap.toImage().scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A picture without a main colour is stored as transparent, so it is not scaled down and
    // measured again at each paint.
    const QColor colour = imageMainColor(small).value_or(QColor(Qt::transparent));
    colours.insert(url, colour);
    return colour;
}

// Up to two letters or digits for the placeholder: "Half-Life 2" gives "H2". Words that start with
// another sign are passed over, and a name made only of those gives an empty string.
QString initials(const QString& name) {
    QString out;
    for (const QString& word : name.split(' ', Qt::SkipEmptyParts)) {
        // Empty parts were skipped in the split, so each word has a first character.
        if (word.at(0).isLetterOrNumber()) {
            out.append(word.at(0).toUpper());
        }
        if (out.size() == 2) {
            break;
        }
    }
    return out;
}

double easeInOut(double t) {
    // The clamp lets callers pass a time beyond the end and get exactly 1. In between the curve is
    // slow at both ends: 0.25 gives 0.125 and 0.75 gives 0.875.
    t = std::clamp(t, 0.0, 1.0);
    return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
}

QString stopText() {
    return DQBundle::text("wlm_acc_deatil_stop_acc");
}

// Used both for measuring in layoutFor and for drawing in paint; if the two differed, the title
// would not fit its button.
QFont stopFont() {
    QFont font;
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    return font;
}

// The keyboard's mark on a button or a tile: a ring in the light accent.
void drawFocusRing(QPainter* painter, const QRectF& rect, double radius) {
    painter->save();
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(appColor(AppStyle::Role::accentHover), 2));
    // Two points outside the shape, with the radius grown by as much, so the ring's corners run
    // parallel to those it surrounds.
    painter->drawRoundedRect(rect.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    painter->restore();
}

// A round action button: the frosted backdrop (left out for a liked game's
// heart while the pointer is away) and its image at 0.7 of its width.
void drawActionButton(QPainter* painter, const QRectF& rect, const QString& image, bool backdrop,
                      bool hover) {
    if (backdrop) {
        painter->setPen(QPen(appColor(AppStyle::Role::text, 0.08), 1));
        painter->setBrush(QColor(28, 29, 34, hover ? 225 : 178));
        painter->drawEllipse(rect);
    }
    // A 40-point button gets a 28-point image. For 32 points it is 22.4, so the image is asked for
    // at 22 and drawn from the corner of the exact square.
    const double side = rect.width() * 0.7;
    const QRectF icon(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    const int px = qRound(side);
    painter->drawPixmap(icon.topLeft(), appImage(image, QSize(px, px)));
}

}  // namespace

MineGameListItem::MineGameListItem(trimbly::AnimationClock& clock, trimbly::GameImageLoader& images,
                                   ShowStyle style, OriginFromType from, bool showsActionButtons,
                                   QAbstractItemView* view)
    : QStyledItemDelegate(view),
      m_clock(clock),
      m_images(images),
      m_style(style),
      m_from(from),
      m_showsActions(showsActionButtons) {
    // Without tracking, moves arrive only while a mouse button is held, and eventFilter could not
    // follow the pointer from tile to tile.
    view->setMouseTracking(true);
    view->viewport()->setAttribute(Qt::WA_Hover);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setFocusPolicy(Qt::StrongFocus);
    m_viewport = view->viewport();
    m_frames = std::make_unique<trimbly::DelegateFrames>(clock, view, kFrameSeconds);
    // Mouse events reach the viewport while keys and focus reach the view itself, so both are
    // filtered; eventFilter tells them apart by the watched object.
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
    // A picture that arrives repaints the tiles; cheap, as only visible rows paint.
    connect(&m_images, &trimbly::GameImageLoader::finished, view->viewport(),
            [viewport = view->viewport()] { viewport->update(); });
}

// Defined here, where DelegateFrames is a complete type, as the unique_ptr needs it to be for
// deletion.
MineGameListItem::~MineGameListItem() = default;

// The natural size without the gap; cellSize adds the gap and may widen the result.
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
    // The value of from is the column in each table below, so the enumerators and the names must
    // keep the same order, and a further enumerator needs a further name in every table.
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
        // Stopping has no event name; the empty string tells the caller so.
        case Action::stop:
            break;
    }
    return {};
}

// Only the heart has a separate look for being on, and accelerate and stop ignore hover as well:
// their images are the same in every state.
QString MineGameListItem::actionImageName(Action action, bool on, bool hover) {
    switch (action) {
        case Action::like:
            if (on) {
                return hover ? QStringLiteral("zv_func_item_like_selected_hover")
                             : QStringLiteral("zv_func_item_like_selected");
            }
            return hover ? QStringLiteral("zv_func_item_like_hover")
                         : QStringLiteral("zv_func_item_like_normal");
        case Action::zone:
            return hover ? QStringLiteral("zv_func_item_zone_hover")
                         : QStringLiteral("zv_func_item_zone_normal");
        case Action::remove:
            return hover ? QStringLiteral("zv_func_item_delete_hover")
                         : QStringLiteral("zv_func_item_delete_normal");
        case Action::accelerate:
            return QStringLiteral("zv_acc_animation_center_icon");
        case Action::stop:
            return QStringLiteral("stop_acc_icon");
    }
    return {};
}

// Serves as tool tip and as accessible name, so both say the same. The localised text holds a
// place for the game's name, and liked matters only for the heart.
QString MineGameListItem::actionName(Action action, const QString& gameName, bool liked) {
    const char* key = "catalogue_tile_accelerate";
    switch (action) {
        case Action::accelerate:
            key = "catalogue_tile_accelerate";
            break;
        case Action::stop:
            key = "catalogue_tile_stop";
            break;
        case Action::zone:
            key = "catalogue_tile_zone";
            break;
        case Action::like:
            key = liked ? "catalogue_tile_unlike" : "catalogue_tile_like";
            break;
        case Action::remove:
            key = "catalogue_tile_delete";
            break;
    }
    return catalogueText(QString::fromLatin1(key)).arg(gameName);
}

// The view is reached through its viewport rather than stored, so callers must be ready for null
// when the viewport is gone or its parent is no longer an item view.
QAbstractItemView* MineGameListItem::view() const {
    return m_viewport.isNull() ? nullptr : qobject_cast<QAbstractItemView*>(m_viewport->parentWidget());
}

QSize MineGameListItem::cellSize() const {
    const QSize natural = tileSize(m_style) + QSize(2 * kGap, 2 * kGap);
    const auto* list = view();
    // A wrapping grid spreads its columns over its whole width: the cells
    // grow, at most by one column's worth shared out, and keep their shape.
    if (list == nullptr || list->property("tilesFillWidth").toBool() == false) {
        return natural;
    }
    // The width the list view wraps at, as it reckons it: the viewport it
    // would have without scrolling, less the room of a scroller beside the
    // content (where the overlay scroller lies) while one may show.
    int width = list->maximumViewportSize().width();
    // A style whose scroll bars lie over the content reports an overlap other than zero, and then
    // no room is taken off.
    if (list->verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded &&
        !list->style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarOverlap, nullptr,
                                    list->verticalScrollBar())) {
        width -= list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list->verticalScrollBar());
    }
    // With the small cell of 184 by 240 and a width of 800, four columns fit; each cell becomes
    // 200 wide and 261 high. Rounding the division down keeps the columns within the width. A view
    // narrower than one cell still gets one column at the natural size.
    const int columns = std::max(1, width / natural.width());
    const int cellWidth = std::max(natural.width(), width / columns);
    return QSize(cellWidth, qRound(double(natural.height()) * cellWidth / natural.width()));
}

QSize MineGameListItem::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return cellSize();
}

MineGameListItem::Layout MineGameListItem::layoutFor(const QRect& cell) const {
    // For callers without the stop title at hand. paint fetches the title once and passes it in,
    // because it also draws it.
    return layoutFor(cell, stopText());
}

MineGameListItem::Layout MineGameListItem::layoutFor(const QRect& cell, const QString& stop) const {
    Layout layout;
    const QRectF tile = QRectF(cell).adjusted(kGap, kGap, -kGap, -kGap);
    layout.picture = tile.adjusted(2, 2, -2, -2);
    const QPointF centre = layout.picture.center();
    // The accelerate button: the pulse's 50-point button in the middle.
    const double accSide = ZVAccAnimationView::kSide;
    layout.accelerate = QRectF(centre.x() - accSide / 2, centre.y() - accSide / 2, accSide, accSide);
    // The stop control: its icon and title, as wide as they need (within the
    // picture), 36 high.
    const double stopWidth = std::min(layout.picture.width() - 24,
                                      double(QFontMetrics(stopFont()).horizontalAdvance(stop)) + 16 + 8 + 32);
    // The sum is the title, a 16-point icon, 8 between them and 16 at either side: a title 60 wide
    // makes a control 116 wide. In a small tile of natural size the picture is 164 wide, so the
    // control stops at 140.
    layout.stop = QRectF(centre.x() - stopWidth / 2, centre.y() - 18, stopWidth, 36);
    const double side = m_style == ShowStyle::large ? 40 : 32;
    const double top = layout.picture.top() + 12;
    // Zone sits left, remove in the middle and like right, on one line. In a small tile of natural
    // size they span 16 to 48, 66 to 98 and 116 to 148 of the picture's width, so they do not
    // touch.
    layout.zone = QRectF(layout.picture.left() + 16, top, side, side);
    layout.remove = QRectF(centre.x() - side / 2, top, side, side);
    layout.like = QRectF(layout.picture.right() - 16 - side, top, side, side);
    if (m_style == ShowStyle::large) {
        layout.logo = QRectF(centre.x() - 60, layout.picture.bottom() - 27 - 45, 120, 45);
    } else {
        // The small tile's logo has the same centre as the accelerate and stop buttons, which is
        // why paint drops it once those show.
        layout.logo = QRectF(centre.x() - 47, centre.y() - 17.5, 94, 35);
    }
    return layout;
}

// The order matters beyond painting: Tab steps through the buttons in this order, the accessible
// tile numbers its children by it, and actionAt tries them in it.
QList<MineGameListItem::Action> MineGameListItem::actionsOf(const QModelIndex& index) const {
    if (!index.isValid() || index.data(GameListModel::AddTileRole).toBool()) {
        return {};
    }
    if (index.data(GameListModel::AcceleratingRole).toBool()) {
        // An accelerating game cannot be removed or liked from its tile. The heart that paint may
        // draw on it is only a mark, since it is not in this list.
        QList<Action> actions{Action::stop};
        if (m_showsActions) {
            actions.append(Action::zone);
        }
        return actions;
    }
    QList<Action> actions{Action::accelerate};
    if (m_showsActions) {
        actions.append({Action::zone, Action::remove, Action::like});
    }
    return actions;
}

// Gives the place even of an action the tile does not offer just now; whether it is offered is for
// actionsOf to say.
QRectF MineGameListItem::actionRect(const QRect& cell, Action action) const {
    const Layout layout = layoutFor(cell);
    switch (action) {
        case Action::accelerate:
            return layout.accelerate;
        case Action::stop:
            return layout.stop;
        case Action::zone:
            return layout.zone;
        case Action::like:
            return layout.like;
        case Action::remove:
            return layout.remove;
    }
    return {};
}

std::optional<MineGameListItem::Action> MineGameListItem::actionAt(const QRect& cell,
                                                                   const QModelIndex& index,
                                                                   const QPoint& point) const {
    // Only what the hover state shows can be pressed (the pointer is over the tile).
    for (const Action action : actionsOf(index)) {
        if (actionRect(cell, action).contains(point)) {
            return action;
        }
    }
    // No button under the point means the tile itself: the release handler opens the game and
    // helpEvent shows its name.
    return std::nullopt;
}

bool MineGameListItem::isOnTile(const QModelIndex& index) const {
    if (m_hoverIndex == index) {
        return true;
    }
    return keyboardOn(index);
}

bool MineGameListItem::keyboardOn(const QModelIndex& index) const {
    const auto* list = view();
    // Focus alone is not enough. After a click the view keeps its focus but m_keyboardShown is
    // false, so the current tile is not drawn as if the keyboard were on it.
    return m_keyboardShown && list != nullptr && list->hasFocus() && list->currentIndex() == index;
}

double MineGameListItem::logoScale(const QModelIndex& index) const {
    const double now = m_clock.now();
    for (const ScaleRun& run : m_scaleRuns) {
        if (run.index == index) {
            // A run that is past its end still gives its target scale, because easeInOut clamps
            // the time; finished runs may therefore stay in the list without harm.
            const double t = (now - run.began) / kLogoScaleSeconds;
            return run.from + (run.to - run.from) * easeInOut(t);
        }
    }
    return isOnTile(index) ? kLogoHoverScale : 1.0;
}

void MineGameListItem::startScale(const QModelIndex& index, double to) {
    if (!index.isValid()) {
        return;
    }
    // A run under way hands its present scale to the new one, so turning back halfway does not
    // jump. It has to be read before the old run is erased below.
    const double from = logoScale(index);
    const double now = m_clock.now();
    // A finished run's end is what the tile shows anyway: only runs under
    // way are kept.
    m_scaleRuns.erase(std::remove_if(m_scaleRuns.begin(), m_scaleRuns.end(),
                                     [&](const ScaleRun& run) {
                                         // The tile's earlier run goes as well, so each tile has
                                         // at most one; logoScale takes the first it finds. Runs
                                         // whose row was removed from the model are dropped too.
                                         return run.index == index || !run.index.isValid() ||
                                                now - run.began > kLogoScaleSeconds;
                                     }),
                      m_scaleRuns.end());
    m_scaleRuns.append({QPersistentModelIndex(index), from, to, now});
    // Asks for the first frame; from then on paint asks for the next while the run lasts.
    m_frames->want(index);
}

void MineGameListItem::setPointerTile(const QModelIndex& index) {
    // The mouse filter calls this for moves inside one tile as well, and those must not restart
    // the scaling.
    if (m_hoverIndex == index) {
        return;
    }
    const QModelIndex before = m_hoverIndex;
    m_hoverIndex = QPersistentModelIndex(index);
    const auto* list = view();
    // The tile the keyboard is on stays enlarged whatever the pointer does, so it is left out of
    // both changes below.
    const QModelIndex keyboard =
        list && keyboardOn(list->currentIndex()) ? list->currentIndex() : QModelIndex();
    if (before.isValid() && before != keyboard) {
        startScale(before, 1.0);
    }
    if (index.isValid() && index != keyboard) {
        startScale(index, kLogoHoverScale);
    }
}

void MineGameListItem::paintAddTile(QPainter* painter, const QRectF& tile, bool hover, bool focused) const {
    QPainterPath path;
    path.addRoundedRect(tile, 16, 16);
    painter->fillPath(path, appColor(AppStyle::Role::panelRaised));
    if (hover) {
        painter->setPen(QPen(appColor(AppStyle::Role::text, 0.1), 1));
        painter->drawPath(path);
    }
    if (focused) {
        drawFocusRing(painter, tile, 16);
    }
    // The plus sits above the middle to leave room for the text under it. Font and pen are changed
    // freely here, as paint restores the painter afterwards.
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
    const bool keyboardHere = keyboardOn(index);
    // The keyboard counts as hovering, so a tile reached by Tab or the arrows shows the same
    // buttons as one under the pointer.
    const bool hover =
        option.state.testFlag(QStyle::State_MouseOver) || m_hoverIndex == index || keyboardHere;
    const QRectF tile = QRectF(option.rect).adjusted(kGap, kGap, -kGap, -kGap);
    if (index.data(GameListModel::AddTileRole).toBool()) {
        paintAddTile(painter, tile, hover, keyboardHere);
        // This early way out needs its own restore, to match the save at the top.
        painter->restore();
        return;
    }
    const QString stop = stopText();
    const Layout layout = layoutFor(option.rect, stop);
    const bool accelerating = index.data(GameListModel::AcceleratingRole).toBool();
    const bool liked = index.data(GameListModel::LikedRole).toBool();
    const UIState state = uiState(accelerating, hover);
    const QString name = index.data(Qt::DisplayRole).toString();
    const QString imageUrl = index.data(GameListModel::ImageUrlRole).toString();
    const QString logoUrl = index.data(GameListModel::LogoUrlRole).toString();
    const double now = m_clock.now();

    // The backing of the tile's frame, coloured by state, and its border: the
    // running acceleration's gradient, else a plain hairline.
    QPainterPath frame;
    frame.addRoundedRect(tile, 14, 14);
    if (state == UIState::accNormal) {
        // Only the accelerating tile away from the pointer gets the tinted backing; both hover
        // states share the faint white one, and an idle tile has none.
        painter->fillPath(frame, hexColor(0x84DCF5, 0.24));
    } else if (state != UIState::unaccNormal) {
        painter->fillPath(frame, hexColor(0xFFFFFF, 0.05));
    }
    const QRectF borderRect = tile.adjusted(1, 1, -1, -1);
    painter->setBrush(Qt::NoBrush);
    if (state == UIState::accNormal) {
        QLinearGradient border(borderRect.topLeft(), borderRect.bottomLeft());
        border.setColorAt(0, hexColor(0x97A0F8));
        border.setColorAt(1, hexColor(0x9CF0DC));
        painter->setPen(QPen(QBrush(border), 2));
    } else {
        painter->setPen(QPen(hexColor(0x3B4049), 1));
    }
    painter->drawRoundedRect(borderRect, 13, 13);

    // Picture, or the placeholder while it loads and when it failed.
    QPainterPath picture;
    picture.addRoundedRect(layout.picture, 12, 12);
    painter->fillPath(picture, hexColor(0x141414));
    // Rounded to whole points and paired with the device's own pixel ratio, so the cached crop is
    // copied without further scaling.
    const QPixmap cover = roundedCover(m_images, imageUrl, layout.picture.size().toSize(),
                                       painter->device()->devicePixelRatioF());
    if (!cover.isNull()) {
        painter->drawPixmap(layout.picture.topLeft(), cover);
    }
    // Set after the cover, whose corners are already rounded, and in force until
    // setClipping(false) below: the placeholder, veil, fade, logo and buttons are all cut to the
    // rounded picture.
    painter->setClipPath(picture);
    if (cover.isNull()) {
        painter->fillRect(layout.picture, appColor(AppStyle::Role::panelRaised));
        QFont font = painter->font();
        font.setPixelSize(m_style == ShowStyle::large ? 44 : 32);
        font.setBold(true);
        painter->setFont(font);
        painter->setPen(appColor(AppStyle::Role::text, 0.18));
        // Centred in the upper three quarters, to stay clear of the name at the bottom.
        painter->drawText(layout.picture.adjusted(0, 0, 0, -layout.picture.height() / 4), Qt::AlignCenter,
                          initials(name));
    }
    // The veil over the picture, darker under the pointer.
    painter->fillRect(layout.picture, QColor(0, 0, 0, hover ? 102 : 51));

    // The name over a fade of the picture's own main colour.
    const double gradientHeight = m_style == ShowStyle::large ? 200 : 120;
    const QRectF nameArea(layout.picture.left(), layout.picture.bottom() - gradientHeight,
                          layout.picture.width(), gradientHeight);
    if (const auto colour = mainColourOf(m_images, imageUrl); colour && colour->alpha() > 0) {
        // The same colour at zero alpha, so that the gradient changes in opacity and not in hue.
        // In a large tile the fade is 200 high: clear for its first 40 points and full from 120
        // down.
        QColor clear = *colour;
        clear.setAlpha(0);
        QLinearGradient shade(nameArea.topLeft(), nameArea.bottomLeft());
        shade.setColorAt(0.2, clear);
        shade.setColorAt(0.6, *colour);
        shade.setColorAt(1.0, *colour);
        painter->fillRect(nameArea, shade);
    }
    QFont nameFont = painter->font();
    // The placeholder may have left a bold font on the painter, which would make names bold only
    // where a picture is missing.
    nameFont.setBold(false);
    nameFont.setPixelSize(m_style == ShowStyle::large ? 16 : 13);
    painter->setFont(nameFont);
    painter->setPen(appColor(AppStyle::Role::text));
    const QRectF nameRect(layout.picture.left() + 12, layout.picture.bottom() - 8 - 22,
                          layout.picture.width() - 24, 22);
    painter->drawText(
        nameRect, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, static_cast<int>(nameRect.width())));

    // The game's logo, fitted, growing about its centre under the pointer; in
    // the small tile it gives way to the buttons.
    const bool logoShown = m_style == ShowStyle::large || state == UIState::unaccNormal;
    if (logoShown && !logoUrl.isEmpty()) {
        const QPixmap logo = m_images.pixmap(logoUrl);
        if (!logo.isNull()) {
            const double scale = logoScale(index);
            // Fitted within the logo's box in its own proportions: a 300 by 100 logo in the 120 by
            // 45 box becomes 120 by 40. The hover scale is applied afterwards, so an enlarged logo
            // may reach past the box.
            QSizeF fitted = QSizeF(logo.size()).scaled(layout.logo.size(), Qt::KeepAspectRatio);
            fitted *= scale;
            const QRectF at(layout.logo.center().x() - fitted.width() / 2,
                            layout.logo.center().y() - fitted.height() / 2, fitted.width(), fitted.height());
            painter->drawPixmap(at, logo, QRectF(QPointF(0, 0), QSizeF(logo.size())));
        }
    }
    for (const ScaleRun& run : m_scaleRuns) {
        // Strictly less, so a finished run asks for nothing more and the tile comes to rest.
        if (run.index == index && now - run.began < kLogoScaleSeconds) {
            m_frames->want(index);
        }
    }

    // The liked mark in the corner while the pointer is away.
    if (liked && !hover) {
        painter->drawPixmap(layout.picture.topLeft(), appImage(QStringLiteral("zv_mine_game_liked_tag")));
    }

    // The pointer is taken as a one-point rectangle. On the other tiles it is empty, and an empty
    // rectangle intersects nothing, so none of their buttons light up.
    const QRectF mouseButton = m_hoverIndex == index ? QRectF(m_hoverPoint, QSizeF(1, 1)) : QRectF();
    auto buttonHover = [&](const QRectF& rect) { return rect.intersects(mouseButton); };
    auto keyFocus = [&](Action action) { return keyboardHere && m_keyAction == action; };
    auto roundButton = [&](Action action, const QRectF& rect, bool backdrop) {
        // A button chosen by keyboard lights up like one under the pointer; the ring drawn below
        // is what tells the two apart.
        const bool over = buttonHover(rect) || keyFocus(action);
        drawActionButton(painter, rect, actionImageName(action, action == Action::like && liked, over),
                         backdrop, over);
        if (keyFocus(action)) {
            drawFocusRing(painter, rect, rect.height() / 2);
        }
    };
    // The buttons drawn under hover have to match what actionsOf gives for the same tile, or a
    // visible one could not be pressed.
    switch (state) {
        case UIState::accNormal: {
            // The running acceleration: the picture held back, the green
            // spinner turning and the time under it.
            painter->fillRect(layout.picture, QColor(0, 0, 0, 90));
            const double spin = m_style == ShowStyle::large ? 72 : 56;
            // Raised by 14 points so that the spinner and the time under it sit together around
            // the middle.
            const QPointF centre = layout.picture.center() - QPointF(0, 14);
            GameAccLoadingView::paintArcs(*painter, centre, spin, now);
            // Each paint asks for the next frame, so the spinner keeps turning as long as its tile
            // is being painted.
            m_frames->want(index);
            const QString time = index.data(GameListModel::DurationRole).toString();
            if (!time.isEmpty()) {
                QFont font = painter->font();
                font.setPixelSize(13);
                font.setWeight(QFont::DemiBold);
                painter->setFont(font);
                // Twelve points of room on each side of the time. The pill starts 8 below the
                // spinner: with the large one, 72 across, that is 44 below its centre.
                const double w = QFontMetrics(font).horizontalAdvance(time) + 24;
                const QRectF pill(centre.x() - w / 2, centre.y() + spin / 2 + 8, w, 24);
                QPainterPath path;
                path.addRoundedRect(pill, 10, 10);
                painter->fillPath(path, QColor(20, 20, 20, 170));
                painter->setPen(appColor(AppStyle::Role::success));
                painter->drawText(pill, Qt::AlignCenter, time);
            }
            if (m_showsActions && liked) {
                roundButton(Action::like, layout.like, false);
            }
            break;
        }
        case UIState::accHover: {
            QPainterPath path;
            path.addRoundedRect(layout.stop, 8, 8);
            const bool over = buttonHover(layout.stop) || keyFocus(Action::stop);
            painter->fillPath(path, hexColor(over ? 0x757FF5 : 0x4650F0));
            const QFont font = stopFont();
            painter->setFont(font);
            const QFontMetrics metrics(font);
            // Takes off the same 16, 8 and 32 that layoutFor added, so the title has its full
            // measured width unless the control was held to the picture's width.
            const double textWidth =
                std::min<double>(metrics.horizontalAdvance(stop), layout.stop.width() - 16 - 8 - 32);
            // Icon, space and title are centred as one group, so a title that was cut short still
            // looks balanced.
            const double left = layout.stop.center().x() - (16 + 8 + textWidth) / 2;
            painter->drawPixmap(QPointF(left, layout.stop.center().y() - 8),
                                appImage(QStringLiteral("stop_acc_icon"), QSize(16, 16)));
            painter->setPen(appColor(AppStyle::Role::text));
            // The extra point makes up for the width being cut to a whole number, which could
            // otherwise put an ellipsis on a title that just fits.
            painter->drawText(QRectF(left + 24, layout.stop.top(), textWidth + 1, layout.stop.height()),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              metrics.elidedText(stop, Qt::ElideRight, static_cast<int>(textWidth) + 1));
            if (keyFocus(Action::stop)) {
                drawFocusRing(painter, layout.stop, 8);
            }
            if (m_showsActions) {
                roundButton(Action::zone, layout.zone, true);
            }
            break;
        }
        case UIState::unaccHover: {
            const double seconds = now;
            ZVAccAnimationView::paintPulse(*painter, layout.accelerate.center(), layout.accelerate.width(),
                                           seconds);
            // The pulse is drawn from the clock's time, so it needs a new frame after each paint,
            // as the spinner does.
            m_frames->want(index);
            if (buttonHover(layout.accelerate) || keyFocus(Action::accelerate)) {
                // The pulse has no hover image of its own, so pointer and keyboard both show as
                // this circle around it.
                painter->setPen(QPen(appColor(AppStyle::Role::text, 0.85), 2));
                painter->setBrush(Qt::NoBrush);
                painter->drawEllipse(layout.accelerate.adjusted(-3, -3, 3, 3));
            }
            if (m_showsActions) {
                roundButton(Action::zone, layout.zone, true);
                roundButton(Action::remove, layout.remove, true);
                roundButton(Action::like, layout.like, true);
            }
            break;
        }
        case UIState::unaccNormal:
            if (m_showsActions && liked) {
                roundButton(Action::like, layout.like, false);
            }
            break;
    }
    // The tile's focus ring lies outside the picture and would be cut away by the clip.
    painter->setClipping(false);
    // With a button chosen the ring is on that button, so the tile leaves its own out and one mark
    // shows at a time.
    if (keyboardHere && !m_keyAction) {
        drawFocusRing(painter, tile, 14);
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
            // Keeps the base class from acting on the mouse too, such as toggling an item's check
            // state.
            return false;
        default:
            return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
}

void MineGameListItem::trigger(Action action, const QModelIndex& index) {
    // Keyboard and accessibility presses come through here, and the tile may have changed since
    // its button was offered; an action it has lost is dropped. The mouse needs no such test, as
    // actionAt has just looked.
    if (actionsOf(index).contains(action)) {
        emit actionTriggered(action, index);
    }
}

void MineGameListItem::open(const QModelIndex& index) {
    if (!index.isValid()) {
        return;
    }
    // The add tile stands for no game, so it has a signal without an index.
    if (index.data(GameListModel::AddTileRole).toBool()) {
        emit addTileClicked();
    } else {
        emit opened(index);
    }
}

void MineGameListItem::setKeyboardAction(std::optional<Action> action) {
    m_keyAction = action;
    auto* list = view();
    if (list == nullptr) {
        return;
    }
    // The ring moves only within the current tile, so its cell is all that needs painting again.
    m_viewport->update(list->visualRect(list->currentIndex()));
#if QT_CONFIG(accessibility)
    if (QAccessible::isActive()) {
        // The tile's buttons follow the tile: children of the view's item.
        QAccessibleEvent focus(list, QAccessible::Focus);
        // The grid's accessible children are numbered by row; its focusChild then goes on from the
        // tile to the chosen button.
        focus.setChild(list->currentIndex().row());
        QAccessible::updateAccessibility(&focus);
    }
#endif
}

// The keyboard on a tile: Tab and Shift+Tab step through its buttons before
// they leave the view, Return, Enter and Space press what is chosen (the tile
// itself opens its game), the arrows move between tiles.
bool MineGameListItem::handleKey(QKeyEvent* key) {
    auto* list = view();
    if (list == nullptr) {
        return false;
    }
    const QModelIndex current = list->currentIndex();
    const QList<Action> actions = actionsOf(current);
    // Stays -1 for the tile itself, and also when the chosen action is no longer offered, so Tab
    // then begins again at the first button.
    const qsizetype at = m_keyAction ? actions.indexOf(*m_keyAction) : -1;
    switch (key->key()) {
        case Qt::Key_Tab:
            if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
                return false;
            }
            // On an idle tile with all its buttons, Tab goes from the tile through accelerate,
            // zone, remove and like. The next one clears the choice and returns false, which
            // leaves the key to the view so that focus can move on.
            if (at + 1 < actions.size()) {
                setKeyboardAction(actions.at(at + 1));
                return true;
            }
            setKeyboardAction(std::nullopt);
            return false;
        case Qt::Key_Backtab:
            // The same way back: from a later button to the one before, from the first to the
            // tile, and from the tile out of the view.
            if (at > 0) {
                setKeyboardAction(actions.at(at - 1));
                return true;
            }
            if (at == 0) {
                setKeyboardAction(std::nullopt);
                return true;
            }
            return false;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (!current.isValid()) {
                return false;
            }
            if (m_keyAction) {
                trigger(*m_keyAction, current);
                // The mark returns to the tile, because a press can change which buttons there
                // are, as accelerating turns the first one into stop.
                setKeyboardAction(std::nullopt);
            } else {
                open(current);
            }
            return true;
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
            // The chosen button belongs to the tile being left. The key is not consumed, since the
            // view itself moves the current tile.
            m_keyAction.reset();
            return false;
        default:
            return false;
    }
}

bool MineGameListItem::eventFilter(QObject* watched, QEvent* event) {
    if (m_viewport.isNull()) {
        return false;
    }
    // While the view is being destroyed its viewport still gets events; the
    // cast fails once only the QWidget part is left.
    auto* list = view();
    if (list == nullptr) {
        return false;
    }
    if (watched == list) {
        switch (event->type()) {
            case QEvent::KeyPress:
                // The keyboard's mark shows from its first key on.
                if (!m_keyboardShown) {
                    m_keyboardShown = true;
                    m_viewport->update();
                }
                // True here keeps the key from the view; otherwise a Tab that moved to the next
                // button would also take the focus away.
                return handleKey(static_cast<QKeyEvent*>(event));
            case QEvent::FocusIn: {
                // Focus that came with a click shows no keyboard mark.
                const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
                m_keyboardShown = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                                  reason == Qt::ShortcutFocusReason || reason == Qt::OtherFocusReason;
                // Without a current tile the keys would have nothing to act on, so the first one
                // is taken when the list has any.
                if (!list->currentIndex().isValid() && list->model() && list->model()->rowCount() > 0) {
                    list->setCurrentIndex(list->model()->index(0, 0));
                }
                // Coming in by keyboard starts on the tile, not on a button chosen during an
                // earlier visit.
                m_keyAction.reset();
                if (m_keyboardShown) {
                    startScale(list->currentIndex(), kLogoHoverScale);
                }
                m_viewport->update();
                return false;
            }
            case QEvent::FocusOut:
                m_keyAction.reset();
                // A tile that is also under the pointer stays enlarged. The flag is read before it
                // is cleared below, as only a tile the keyboard had marked needs shrinking.
                if (m_keyboardShown && list->currentIndex() != QModelIndex(m_hoverIndex)) {
                    startScale(list->currentIndex(), 1.0);
                }
                m_keyboardShown = false;
                m_viewport->update();
                return false;
            default:
                return false;
        }
    }
    if (watched != m_viewport.data()) {
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint point = mouse->position().toPoint();
            const QModelIndex index = list->indexAt(point);
            // The point is compared as well as the tile, because moving within one tile can change
            // which button is lit.
            if (m_hoverIndex != index || m_hoverPoint != point) {
                setPointerTile(index);
                m_hoverPoint = point;
                list->viewport()->update();
            }
            return false;
        }
        case QEvent::Leave:
            // The old point may stay: paint uses it only for the tile that matches the hover
            // index, and no tile matches now.
            setPointerTile(QModelIndex());
            list->viewport()->update();
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // A click hands the tile over to the pointer: the keyboard's ring and chosen button go
            // until a key is pressed again.
            if (m_keyboardShown) {
                m_keyboardShown = false;
                m_keyAction.reset();
                list->viewport()->update();
            }
            // Tiles are not selected: a click opens or acts on release.
            return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) {
                return false;
            }
            const QPoint point = mouse->position().toPoint();
            const QModelIndex index = list->indexAt(point);
            if (!index.isValid()) {
                // Consumed without effect, so a click on the empty part of the grid does nothing
                // further.
                return true;
            }
            const QRect cell = list->visualRect(index);
            // indexAt answers for the whole cell, but only the tile inside it is clickable: in a
            // 184-wide cell that is from 8 to 176.
            if (!QRectF(cell).adjusted(kGap, kGap, -kGap, -kGap).contains(point)) {
                return true;  // the gap between tiles
            }
            // Buttons lie on top of the tile, so they are tried first; a click anywhere else on it
            // opens the game.
            if (const auto action = actionAt(cell, index, point)) {
                emit actionTriggered(*action, index);
            } else {
                open(index);
            }
            return true;
        }
        default:
            return false;
    }
}

bool MineGameListItem::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    // The add tile has no game name to show and is left to the base class.
    if (event->type() == QEvent::ToolTip && !index.data(GameListModel::AddTileRole).toBool()) {
        const QString name = index.data(Qt::DisplayRole).toString();
        if (const auto action = actionAt(option.rect, index, event->pos())) {
            // The rectangle limits the tip to its button: once the pointer moves off it the tip
            // goes, and the next one can name the tile or another button.
            QToolTip::showText(event->globalPos(),
                               actionName(*action, name, index.data(GameListModel::LikedRole).toBool()), view,
                               actionRect(option.rect, *action).toRect());
        } else {
            QToolTip::showText(event->globalPos(), name, view, option.rect);
        }
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// The callbacks are copied into the connections, but the model is held by plain pointer and so
// must outlive the delegate or the context, whichever goes first and ends the connections.
void connectBrowsingTiles(MineGameListItem* delegate, GameListModel* model, const CatalogueActions& actions,
                          QObject* context) {
    QObject::connect(
        delegate, &MineGameListItem::opened, context, [model, actions](const QModelIndex& index) {
            // A row without a game gives null and is ignored, and so is a missing callback.
            // Opening a tile passes true where its accelerate button passes false.
            if (const ZVGameInfo* game = model->gameAt(index.row()); game && actions.accelerateGame) {
                actions.accelerateGame(*game, true);
            }
        });
    QObject::connect(delegate, &MineGameListItem::actionTriggered, context,
                     [model, actions, delegate](MineGameListItem::Action action, const QModelIndex& index) {
                         // The game is looked up when the signal comes, so a row that has lost its
                         // game by then does nothing.
                         const ZVGameInfo* game = model->gameAt(index.row());
                         if (game == nullptr) {
                             return;
                         }
                         if (action == MineGameListItem::Action::accelerate) {
                             // Reported before the acceleration is asked for, and even when no
                             // callback for that is set. Zone, remove and like have no effect
                             // through this function.
                             actions.reportClick(MineGameListItem::clickEventName(action, delegate->from()));
                             if (actions.accelerateGame) {
                                 actions.accelerateGame(*game, false);
                             }
                         } else if (action == MineGameListItem::Action::stop && actions.stopAcceleration) {
                             actions.stopAcceleration();
                         }
                     });
}
