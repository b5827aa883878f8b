#pragma once

// A pop-up panel listing a game's zones: the selected one in green, a newly
// picked one reported through choosedCallback; a pick, the close button or a
// click on the panel's background slides it out and takes it off its parent.

#include <QAbstractListModel>
#include <QColor>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <optional>

#include "services/models/zvGameInfo.h"

class QFrame;
class QListView;
class QPushButton;

namespace trimbly {

// Zones are the same by acct_id; a zone without one (0) by its name.
bool sameZone(const GameZoneInfo& a, const GameZoneInfo& b);

// The row's background and label colours.
QColor gameZoneRowBackground(bool selected, bool hover);
QColor gameZoneRowText(bool selected);

class GameZoneListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { ZoneSelectedRole = Qt::UserRole + 40 };
    using QAbstractListModel::QAbstractListModel;
    void setZones(const QList<GameZoneInfo>& zones, const std::optional<GameZoneInfo>& selected);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    QList<GameZoneInfo> m_zones;
    std::optional<GameZoneInfo> m_selected;
};

class GameZoneListCell : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 54;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class GameZoneChooseView : public QWidget {
    Q_OBJECT
  public:
    explicit GameZoneChooseView(QWidget* parent = nullptr);

    QList<GameZoneInfo> datasource;
    std::optional<GameZoneInfo> selectedZone;
    std::function<void(const GameZoneInfo&)> choosedCallback;

    // Fills the list from datasource and selectedZone and shows the panel.
    void showPanel();
    // Slides the content out over 0.3 s, then leaves the parent.
    void hidePanel();
    bool showing() const { return m_showing; }

    QListView* tableView() const { return m_tableView; }
    QPushButton* closeBtn() const { return m_closeBtn; }
    GameZoneListModel* model() const { return m_model; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void pick(const QModelIndex& index);

    bool m_showing = false;
    QFrame* m_contentBackView = nullptr;
    QListView* m_tableView = nullptr;
    QFrame* m_sepline = nullptr;
    QPushButton* m_closeBtn = nullptr;
    GameZoneListModel* m_model = nullptr;
};

}  // namespace trimbly
