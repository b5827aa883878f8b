// The game page's short news list: one 34-point row per item with a 16-point
// icon and the item's name on one line; pressing a row routes its redirect.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QWidget>

#include "Main/Content/contentImageSource.h"
#include "Main/Content/zvRouterManager.h"
#include "services/content/operateContentInfo.h"

class QListView;

namespace trimbly {

// The news items as a list model; the icons load through the image source
// and arrive as a data change of their row.
class AccNewsListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        IconRole,         // QPixmap: the loaded picture or the placeholder
        IconLoadingRole,  // bool: the picture is still on its way
        RedirectWayRole,
        RedirectContentRole,
    };

    explicit AccNewsListModel(ContentImageSource images, QObject* parent = nullptr);

    void setDataSources(const QList<NewsDataInfo>& items);
    const QList<NewsDataInfo>& dataSources() const { return m_items; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

  private:
    struct Icon {
        QPixmap picture;
        bool loading = false;
    };
    ContentImageSource m_images;
    QList<NewsDataInfo> m_items;
    QList<Icon> m_icons;
    // Bumped on every new list, so a late picture of an old list is dropped.
    quint64 m_generation = 0;
};

// Paints one row: the hover highlight, the icon 20 points in, the name 4
// points after it, cut at the end with an ellipsis.
class AccNewsItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 34;
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    static QFont titleFont();
    // The title rectangle of a row.
    static QRect titleRect(const QRect& row);
};

class AccNewsInfoView : public QWidget {
    Q_OBJECT
  public:
    explicit AccNewsInfoView(ContentImageSource images, RedirectHandler redirect = defaultRedirectHandler(),
                             QWidget* parent = nullptr);

    void setDataSources(const QList<NewsDataInfo>& items);
    const QList<NewsDataInfo>& dataSources() const { return m_model->dataSources(); }

    // The news area's height for a list of that many rows: 34 a row plus 22,
    // at most 124, and 0 for none.
    static int areaHeight(int rows);

    QListView* tableView() const { return m_tableView; }
    AccNewsListModel* model() const { return m_model; }

  private:
    RedirectHandler m_redirect;
    AccNewsListModel* m_model = nullptr;
    QListView* m_tableView = nullptr;
};

}  // namespace trimbly
