// The game store's filter bar: one row of tag chips, the ordinary tags and
// then one platform chip whose popover lists the platform tags. Exactly one
// tag is chosen at a time and reported through selectedSegmentBlock.
#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "services/catalogue/catalogueModels.h"

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

class ZVAllFGameTopSegmentTag : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ZVAllFGameTopSegmentTag(const ZVAllFGameSegmentModel& model, QWidget* parent = nullptr);
    const ZVAllFGameSegmentModel& segmentModel() const { return m_model; }
    // The chip's width: its title in 14-point medium plus 30, plus 20 for the
    // platform chip's arrow.
    static int widthFor(const ZVAllFGameSegmentModel& model);
    void setArrowUp(bool up);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    ZVAllFGameSegmentModel m_model;
    bool m_hover = false;
    bool m_arrowUp = false;
};

class ZVAllGameSegmentPlatformButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ZVAllGameSegmentPlatformButton(const ZVAllFGameSegmentModel& model, QWidget* parent = nullptr);
    const ZVAllFGameSegmentModel& segmentModel() const { return m_model; }
    QSize sizeHint() const override { return {200, 40}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    ZVAllFGameSegmentModel m_model;
    bool m_hover = false;
};

// The popover's list of platform tags: six rows visible, longer lists scroll.
class ZVAllGameSegmentPlatformViewController : public QWidget {
    Q_OBJECT
  public:
    explicit ZVAllGameSegmentPlatformViewController(QWidget* parent = nullptr);
    // An empty list changes nothing.
    void setPlatforms(const QList<ZVAllFGameSegmentModel>& platforms);
    const QList<ZVAllGameSegmentPlatformButton*>& buttons() const { return m_buttons; }
    static int contentHeight(int rows) { return (rows + 1) * 4 + rows * 40 + 8; }
    int visibleHeight() const;

    std::function<void(const ZVAllFGameSegmentModel&)> selectBlock;

  signals:
    void closed();

  protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QList<ZVAllFGameSegmentModel> m_platforms;
    QList<ZVAllGameSegmentPlatformButton*> m_buttons;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_content = nullptr;
};

class ZVAllGameTopSegmentView : public QWidget {
    Q_OBJECT
  public:
    explicit ZVAllGameTopSegmentView(QWidget* parent = nullptr);

    void setSegments(const QList<ZVAllFGameSegmentModel>& normal,
                     const QList<ZVAllFGameSegmentModel>& platform);
    // Chooses an ordinary tag, or a platform tag (which the platform chip
    // then names); reports it.
    void selectSegment(const ZVAllFGameSegmentModel& model);

    const QList<ZVAllFGameSegmentModel>& showSegmentArray() const { return m_shown; }
    QList<ZVAllFGameTopSegmentTag*> chips() const { return m_chips; }
    ZVAllGameSegmentPlatformViewController* popover() const { return m_popover; }
    bool isPopoverVisible() const;

    std::function<void(const ZVAllFGameSegmentModel&)> selectedSegmentBlock;

  private:
    void rebuildChips();
    void handleTagClick(const ZVAllFGameSegmentModel& model, ZVAllFGameTopSegmentTag* chip);
    void togglePlatformPopover(ZVAllFGameTopSegmentTag* chip);

    QList<ZVAllFGameSegmentModel> m_normal;
    QList<ZVAllFGameSegmentModel> m_platform;
    QList<ZVAllFGameSegmentModel> m_shown;
    QList<ZVAllFGameTopSegmentTag*> m_chips;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_row = nullptr;
    QHBoxLayout* m_rowLayout = nullptr;
    QPointer<ZVAllGameSegmentPlatformViewController> m_popover;
};
