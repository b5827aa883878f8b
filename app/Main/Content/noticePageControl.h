// The row of page dots under the notice carousel and on the game page's
// banner strip. A selected dot is a 6-point green disc on a 10-point disc of
// the same green at 0.2; the others are 6-point discs of black at 0.5 with a
// faint white ring. The control takes the size of its dot row.
#pragma once

#include <QColor>
#include <QList>
#include <QWidget>

namespace trimbly {

class NoticePageItemView : public QWidget {
    Q_OBJECT
  public:
    explicit NoticePageItemView(QWidget* parent = nullptr);

    QColor selecteItemColor;
    QColor selecteBgColor;
    QColor normalItemColor;

    bool selected() const { return m_selected; }
    void setSelected(bool selected);
    void refreshStyle() { update(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool m_selected = false;
};

class NoticePageControl : public QWidget {
    Q_OBJECT
  public:
    explicit NoticePageControl(QWidget* parent = nullptr);

    double itemWH = 10;
    double itemMargin = 2;

    const QList<NoticePageItemView*>& pageItems() const { return m_pageItems; }
    int pageCount() const { return m_pageCount; }
    void setPageCount(int count);
    int currentPage() const { return m_currentPage; }
    void setCurrentPage(int page);
    QColor selecteItemColor;
    QColor normalItemColor;

    QSize sizeHint() const override;

  private:
    void rebuildItems();
    void refreshItems();

    QList<NoticePageItemView*> m_pageItems;
    int m_pageCount = 0;
    int m_currentPage = 0;
    QWidget* m_itemsBg = nullptr;
};

}  // namespace trimbly
