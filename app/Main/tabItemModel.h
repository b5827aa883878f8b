// The tab lists of the main window and the settings window: an item model of
// fixed tabs and the delegate that draws a tab cell (selection background
// while selected or hovered, title colour by state, the icon by selection
// only). The list view's selection is the selected tab.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QStyledItemDelegate>

namespace trimbly {

struct TabItem {
    QString title;
    QString normalIcon;  // empty: no icon
    QString selectedIcon;
};

class TabItemModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { NormalIconRole = Qt::UserRole + 1, SelectedIconRole };
    explicit TabItemModel(QList<TabItem> items, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    QList<TabItem> m_items;
};

class TabItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    // Main: 100-point rows, an 88 x 80 selection tile with the icon over the
    // title. Settings: 56-point rows, a 170 x 48 indicator with the title on it.
    enum class Look { Main, Settings };
    explicit TabItemDelegate(Look look, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The title colour of a cell.
    QColor titleColor(bool selected) const;

  private:
    Look m_look;
};

}  // namespace trimbly
