/*
 * Serves the tabs' titles and icon names by role and paints each cell from them, with positions
 * given as offsets from the cell's rectangle. The model's list is set at construction and no
 * method changes it, so a row keeps meaning the same tab. A view takes the row height from
 * sizeHint and then calls paint, which reads the selected, hover and focus bits from the option
 * and the title and icon from the model through the index. The look given to the delegate selects
 * one of two layouts for size, colours and drawing.
 */
#include "Main/tabItemModel.h"

#include <QPainter>

#include "Common/appImage.h"
#include "Common/appStyle.h"

namespace trimbly {

TabItemModel::TabItemModel(QList<TabItem> items, QObject* parent)
    : QAbstractListModel(parent), m_items(std::move(items)) {}

int TabItemModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is itself a tab, and tabs have no children; only the invisible root reports
    // the count.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant TabItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_items.size()) {
        return {};
    }
    const TabItem& item = m_items.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return item.title;
        case NormalIconRole:
            return item.normalIcon;
        case SelectedIconRole:
            return item.selectedIcon;
        default:
            return {};
    }
}

Qt::ItemFlags TabItemModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

TabItemDelegate::TabItemDelegate(Look look, QObject* parent) : QStyledItemDelegate(parent), m_look(look) {}

QSize TabItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // An option whose rectangle has not been laid out has no width, and 120 stands in for it.
    return QSize(option.rect.width() > 0 ? option.rect.width() : 120, m_look == Look::Main ? 100 : 56);
}

QColor TabItemDelegate::titleColor(bool selected) const {
    if (m_look == Look::Main) {
        return selected ? QColor(107, 115, 243) : QColor(255, 255, 255, qRound(0.55 * 255));
    }
    return selected ? QColor(Qt::white) : QColor(255, 255, 255, qRound(0.55 * 255));
}

void TabItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const bool selected = option.state & QStyle::State_Selected;
    const bool hover = option.state & QStyle::State_MouseOver;
    // The keyboard's ring on the current tab while the list has the focus.
    const bool focused =
        (option.state & QStyle::State_HasFocus) && AppStyle::showsKeyboardFocus(option.widget);
    // The painter is shared with the cells drawn after this one, so the font, pen and hints set
    // below must be undone by the restore at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect cell = option.rect;
    QFont font = option.font;
    if (m_look == Look::Main) {
        // The centre of an even width rounds down, hence the + 1: a cell over 0 to 119 has centre
        // 59, so the tile starts at 16 and leaves 16 on either side.
        const QRect tile(cell.center().x() - 44 + 1, cell.top(), 88, 80);
        if (selected || hover) {
            painter->drawPixmap(tile, appImage(QStringLiteral("image_main_tabbar_selectBack")));
        }
        const QString icon =
            index.data(selected ? TabItemModel::SelectedIconRole : TabItemModel::NormalIconRole).toString();
        if (!icon.isEmpty()) {
            painter->drawPixmap(QRect(tile.center().x() - 12 + 1, tile.top() + 16, 24, 24), appImage(icon));
        }
        font.setPixelSize(12);
        font.setWeight(QFont::Normal);
        painter->setFont(font);
        painter->setPen(titleColor(selected));
        // bottom() is the last row inside the tile, top + 79, so the title starts at top + 46 and
        // leaves 16 free below it.
        const QRect title(tile.left(), tile.bottom() - 16 - 18 + 1, tile.width(), 18);
        painter->drawText(title, Qt::AlignHCenter | Qt::AlignVCenter, index.data().toString());
        if (focused) {
            AppStyle::paintFocusRing(*painter, QRectF(tile), 12);
        }
    } else {
        // In a 56-high cell at 0 the centre is 27, so the indicator starts at 4 and leaves 4
        // below.
        const QRect indicator(cell.left() + 20, cell.center().y() - 24 + 1, 170, 48);
        if (selected || hover) {
            painter->drawPixmap(indicator, appImage(QStringLiteral("image_setting_tab_select")));
        }
        font.setPixelSize(14);
        font.setWeight(QFont::DemiBold);
        painter->setFont(font);
        painter->setPen(titleColor(selected));
        painter->drawText(indicator.adjusted(12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data().toString());
        if (focused) {
            AppStyle::paintFocusRing(*painter, QRectF(indicator), 10);
        }
    }
    painter->restore();
}

}  // namespace trimbly
