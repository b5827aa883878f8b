/*
 * Feeds a news list from a model that fetches its own icons, paints the rows through a delegate
 * and hands a chosen row's redirect to the handler given at construction. The view's
 * setDataSources passes the items to the model, which resets and then asks the image source for
 * the icon of each row with a valid address; an answer becomes a dataChanged for its row, and the
 * list repaints it. m_items and m_icons run in parallel, one icon entry per row, and are replaced
 * together inside the reset. The delegate and the click code read the rows only through the
 * model's roles.
 */
#include "Main/Content/accNewsInfoView.h"

#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/zvCustomScroller.h"

namespace trimbly {

AccNewsListModel::AccNewsListModel(ContentImageSource images, QObject* parent)
    : QAbstractListModel(parent), m_images(std::move(images)) {}

void AccNewsListModel::setDataSources(const QList<NewsDataInfo>& items) {
    beginResetModel();
    // Raised before the lists change, so an answer to an earlier request no longer matches and
    // cannot put its picture on a row that now holds another item.
    ++m_generation;
    m_items = items;
    // Fresh entries have a null picture and are not loading; a row that requests nothing stays
    // this way and shows the placeholder.
    m_icons = QList<Icon>(items.size());
    endResetModel();
    // The requests wait until the reset has ended, because the source may answer inside the call
    // when the picture is in memory, and a dataChanged must not come in the middle of a reset.
    const quint64 generation = m_generation;
    for (int row = 0; row < m_items.size(); ++row) {
        const QUrl url = contentPictureUrl(m_items[row].image);
        if (!url.isValid() || !m_images) {
            continue;
        }
        // Set before the request: an answer given inside the call clears it again, while setting
        // it afterwards would leave that row loading for good.
        m_icons[row].loading = true;
        QPointer<AccNewsListModel> self(this);
        m_images(url, this, [self, generation, row](const QPixmap& picture) {
            // The model may be gone or hold a newer list by now: a callback that captured
            // generation 1 finds 2 after the next setDataSources and leaves.
            if (!self || self->m_generation != generation || row >= self->m_icons.size()) {
                return;
            }
            // A failed load also arrives here, as a null picture; it ends the loading state and
            // data() goes on giving the placeholder.
            self->m_icons[row].loading = false;
            self->m_icons[row].picture = picture;
            const QModelIndex changed = self->index(row);
            emit self->dataChanged(changed, changed, {IconRole, IconLoadingRole, Qt::DecorationRole});
        });
    }
}

int AccNewsListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: rows exist only under the invalid root index, and an item has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant AccNewsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_items.size() || index.column() != 0) {
        return {};
    }
    const NewsDataInfo& item = m_items.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case NameRole:
            return item.name;
        case Qt::DecorationRole:
        case IconRole: {
            const Icon& icon = m_icons.at(index.row());
            // The placeholder while loading, after a failure and without a picture.
            return icon.picture.isNull() ? trimbly::appImage(QStringLiteral("acc_new_icon_img"))
                                         : icon.picture;
        }
        case IconLoadingRole:
            return m_icons.at(index.row()).loading;
        case RedirectWayRole:
            return item.redirect_way;
        case RedirectContentRole:
            return item.redirect_content;
        default:
            return {};
    }
}

QHash<int, QByteArray> AccNewsListModel::roleNames() const {
    // Starts from the base names, so the standard roles keep theirs beside the added ones.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(NameRole, "name");
    names.insert(IconRole, "icon");
    names.insert(IconLoadingRole, "iconLoading");
    names.insert(RedirectWayRole, "redirectWay");
    names.insert(RedirectContentRole, "redirectContent");
    return names;
}

QFont AccNewsItemDelegate::titleFont() {
    QFont font;
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    return font;
}

QRect AccNewsItemDelegate::titleRect(const QRect& row) {
    const int left = row.left() + 20 + 16 + 4;
    const int right = row.right() - ZVCustomScroller::kOverlayWidth - 4;
    // QRect's right() is the last pixel inside, hence the + 1. In a 300 wide row at x 0 the title
    // starts at 40 and is 256 minus the overlay width wide; a row too narrow for that gets width
    // 0, not a negative one.
    return QRect(left, row.top(), std::max(0, right - left + 1), row.height());
}

void AccNewsItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Having focus is not enough: the style must also say that this widget shows keyboard focus.
    // Such a row gets the hover highlight and a ring on top.
    const bool keyboard =
        (option.state & QStyle::State_HasFocus) != 0 && trimbly::AppStyle::showsKeyboardFocus(option.widget);
    if ((option.state & QStyle::State_MouseOver) || keyboard) {
        painter->fillRect(option.rect, QColor(255, 255, 255, 13));
    }
    if (keyboard) {
        trimbly::AppStyle::paintFocusRing(*painter, QRectF(option.rect), 6);
    }
    const QRect row = option.rect;
    // Centred vertically: in a 34 high row the icon has 9 above and 9 below.
    const QRect iconRect(row.left() + 20, row.top() + (row.height() - 16) / 2, 16, 16);
    const QPixmap icon = index.data(AccNewsListModel::IconRole).value<QPixmap>();
    if (!icon.isNull()) {
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawPixmap(iconRect, icon);
    }
    const QRect title = titleRect(row);
    painter->setFont(titleFont());
    painter->setPen(QColor(255, 255, 255, 204));
    const QString name = index.data(AccNewsListModel::NameRole).toString();
    // The text is measured with the font it is drawn in; a different one would put the ellipsis in
    // the wrong place.
    painter->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(titleFont()).elidedText(name, Qt::ElideRight, title.width()));
    painter->restore();
}

QSize AccNewsItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Does not depend on the item, which setUniformItemSizes in the view relies on: the list may
    // take one row's size for all of them.
    return QSize(option.rect.width(), kRowHeight);
}

AccNewsInfoView::AccNewsInfoView(ContentImageSource images, RedirectHandler redirect, QWidget* parent)
    : QWidget(parent), m_redirect(std::move(redirect)) {
    m_model = new AccNewsListModel(std::move(images), this);
    m_tableView = new QListView(this);
    m_tableView->setModel(m_model);
    // A view does not take ownership of its delegate, so the list is also made its parent.
    m_tableView->setItemDelegate(new AccNewsItemDelegate(m_tableView));
    m_tableView->setUniformItemSizes(true);
    m_tableView->setMouseTracking(true);
    m_tableView->setFrameShape(QFrame::NoFrame);
    m_tableView->setSelectionMode(QAbstractItemView::NoSelection);
    // The keyboard reaches the news too: Tab to the list, the arrows to an
    // item, Return opens it.
    m_tableView->setFocusPolicy(Qt::StrongFocus);
    m_tableView->setAccessibleName(QStringLiteral("News"));
    m_tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tableView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_tableView->setAttribute(Qt::WA_TranslucentBackground);
    m_tableView->viewport()->setAutoFillBackground(false);
    m_tableView->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // The overlay scroller lies over the rows' trailing edge, which the
    // titles leave free (titleRect).
    ZVCustomScroller::installOverlay(m_tableView);
    auto* layout = new QVBoxLayout(this);
    // The 11 above and 11 below are the 22 that areaHeight adds to the rows; change them together.
    layout->setContentsMargins(0, 11, 0, 11);
    layout->addWidget(m_tableView);
    // The press is the click, as on the other content views; Return on the
    // current item does the same.
    const auto open = [this](const QModelIndex& index) {
        // With an empty handler the rows still show, but pressing one does nothing.
        if (!index.isValid() || !m_redirect) {
            return;
        }
        m_redirect(index.data(AccNewsListModel::RedirectWayRole).toString(),
                   index.data(AccNewsListModel::RedirectContentRole).toString());
    };
    connect(m_tableView, &QAbstractItemView::pressed, this, open);
    connect(m_tableView, &QAbstractItemView::activated, this, open);
}

void AccNewsInfoView::setDataSources(const QList<NewsDataInfo>& items) {
    m_model->setDataSources(items);
}

int AccNewsInfoView::areaHeight(int rows) {
    if (rows <= 0) {
        return 0;
    }
    // One row gives 56, two give 90 and three exactly 124; from the fourth on the height stays and
    // the list scrolls.
    return std::min(AccNewsItemDelegate::kRowHeight * rows + 22, 124);
}

}  // namespace trimbly
