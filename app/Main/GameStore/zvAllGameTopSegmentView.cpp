/*
 * Draws the store's tag chips and the drop-down list of platform tags, and turns clicks into one
 * reported choice. The working state is m_shown: setSegments fills it and lights the first chip,
 * selectSegment moves the light, and both have rebuildChips replace the chip widgets, since each
 * chip holds its own copy of its tag. A click runs through handleTagClick, straight to
 * selectSegment for an ordinary tag or by way of the popover for a platform. Set
 * selectedSegmentBlock before calling setSegments, which reports its first choice at once.
 */
#include "Main/GameStore/zvAllGameTopSegmentView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/jxVericalScroller.h"
#include "Common/zvCustomScroller.h"
#include "Main/GameList/catalogueTexts.h"

using trimbly::appColor;
using trimbly::AppStyle;

namespace {

QFont chipFont(bool chosen) {
    QFont font;
    font.setPixelSize(14);
    font.setWeight(chosen ? QFont::Medium : QFont::Normal);
    return font;
}

}  // namespace

ZVAllFGameTopSegmentTag::ZVAllFGameTopSegmentTag(const ZVAllFGameSegmentModel& model, QWidget* parent)
    : QAbstractButton(parent), m_model(model) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(model.tag_name);
    // On the accessibility bus and for the keyboard: the tag's whole name
    // (the chip may show it shortened); Tab reaches it, Space presses it.
    setText(model.displayTitle());
    setAccessibleName(model.tag_name);
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
}

int ZVAllFGameTopSegmentTag::widthFor(const ZVAllFGameSegmentModel& model) {
    // Measured in the chosen weight even for a chip that is not chosen, so being picked does not
    // by itself change a chip's width and move its neighbours. A title 40 pixels wide gives 70 for
    // an ordinary chip and 90 for the platform chip.
    const int text = QFontMetrics(chipFont(true)).horizontalAdvance(model.displayTitle());
    return text + 30 + (model.isPlatform ? 20 : 0);
}

QSize ZVAllFGameTopSegmentTag::sizeHint() const {
    return {widthFor(m_model), 36};
}

void ZVAllFGameTopSegmentTag::setArrowUp(bool up) {
    m_arrowUp = up;
    update();
}

void ZVAllFGameTopSegmentTag::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void ZVAllFGameTopSegmentTag::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}

void ZVAllFGameTopSegmentTag::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool chosen = m_model.isSelected;
    const bool keyboard = AppStyle::showsKeyboardFocus(this);
    if (chosen || m_hover || keyboard) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, appColor(AppStyle::Role::text, 0.05));
    }
    if (keyboard) {
        AppStyle::paintFocusRing(painter, QRectF(rect()), 8);
    }
    painter.setFont(chipFont(chosen));
    const QColor colour = appColor(AppStyle::Role::text, chosen ? 1.0 : 0.55);
    painter.setPen(colour);
    QRectF textRect = QRectF(rect());
    if (m_model.isPlatform) {
        textRect.translate(-5, 0);
    }
    painter.drawText(textRect, Qt::AlignCenter, m_model.displayTitle());
    if (m_model.isPlatform) {
        const int text = QFontMetrics(chipFont(chosen)).horizontalAdvance(m_model.displayTitle());
        // The arrow follows the drawn text, not the chip's edge, because an unchosen title is set
        // in the lighter weight. With a 40-pixel title in a 90-pixel chip the text's centre is at
        // 45 - 5 = 40, its right end at 60 and the arrow at 66.
        const double right = textRect.center().x() + text / 2.0;
        const QPixmap arrow =
            trimbly::appImage(m_arrowUp ? QStringLiteral("icon_gameStore_segment_platformArrow_up")
                                        : QStringLiteral("icon_gameStore_segment_platformArrow_down"));
        painter.drawPixmap(QPointF(right + 2 + 4, height() / 2.0 - 6 + 1), arrow);
    }
}

ZVAllGameSegmentPlatformButton::ZVAllGameSegmentPlatformButton(const ZVAllFGameSegmentModel& model,
                                                               QWidget* parent)
    : QAbstractButton(parent), m_model(model) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(model.tag_name);
    setText(model.tag_name);
    setAccessibleName(model.tag_name);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(40);
}

void ZVAllGameSegmentPlatformButton::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void ZVAllGameSegmentPlatformButton::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}

void ZVAllGameSegmentPlatformButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_hover || AppStyle::showsKeyboardFocus(this)) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path, appColor(AppStyle::Role::text, 0.06));
    }
    // The platform's mark: its initial in a small disc.
    const QRectF icon(6, (height() - 20) / 2.0, 20, 20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(appColor(AppStyle::Role::control));
    painter.drawEllipse(icon);
    QFont small;
    small.setPixelSize(11);
    painter.setFont(small);
    painter.setPen(appColor(AppStyle::Role::text));
    painter.drawText(icon, Qt::AlignCenter, m_model.tag_name.left(1).toUpper());
    QFont font;
    font.setPixelSize(14);
    painter.setFont(font);
    painter.setPen(appColor(AppStyle::Role::muted));
    // The title starts 8 pixels after the disc and stops 8 short of the row's end: in a 202-pixel
    // row it runs from 34 to 194, and a longer name ends in an ellipsis.
    const QRectF title(icon.right() + 8, 0, width() - icon.right() - 16, height());
    painter.drawText(
        title, Qt::AlignVCenter | Qt::AlignLeft,
        QFontMetrics(font).elidedText(m_model.tag_name, Qt::ElideRight, static_cast<int>(title.width())));
}

// As a popup it is closed by Qt on a press outside it, without passing through
// togglePlatformPopover; hideEvent is what tells the bar.
ZVAllGameSegmentPlatformViewController::ZVAllGameSegmentPlatformViewController(QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ZVCustomScroller::installOverlay(m_scroll);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_content = new QWidget;
    m_scroll->setWidget(m_content);
    // The content keeps the full height setPlatforms gives it, which is what makes a long list
    // scroll instead of being squeezed to the viewport.
    m_scroll->setWidgetResizable(false);
    setFixedWidth(220);
}

// Follows m_platforms, so setPlatforms has to store the new list before asking. Two rows give 3 *
// 4 + 80 + 8 = 100; six or more give 7 * 4 + 240 + 8 = 276.
int ZVAllGameSegmentPlatformViewController::visibleHeight() const {
    return contentHeight(std::min<int>(static_cast<int>(m_platforms.size()), 6));
}

void ZVAllGameSegmentPlatformViewController::setPlatforms(const QList<ZVAllFGameSegmentModel>& platforms) {
    if (platforms.isEmpty()) {
        return;
    }
    m_platforms = platforms;
    for (ZVAllGameSegmentPlatformButton* row : m_buttons) {
        // Hidden now because deleteLater leaves the old rows alive until control is back in the
        // event loop, and they would overlap the new ones.
        row->hide();
        row->deleteLater();
    }
    m_buttons.clear();
    const int rows = static_cast<int>(platforms.size());
    const int content = contentHeight(rows);
    // 1-point border on each side of the list.
    setFixedHeight(visibleHeight() + 2);
    m_scroll->setGeometry(1, 1, width() - 2, visibleHeight());
    m_content->setFixedSize(width() - 2, content);
    // Rows sit 44 apart, at 8, 52, 96 and so on. With two, the last ends at 92 in a content height
    // of 100, leaving the same 8 below as above.
    int y = 8;
    for (const ZVAllFGameSegmentModel& platform : platforms) {
        auto* row = new ZVAllGameSegmentPlatformButton(platform, m_content);
        row->setGeometry(8, y, m_content->width() - 16, 40);
        row->show();
        connect(row, &QAbstractButton::clicked, this, [this, platform] {
            if (selectBlock) {
                selectBlock(platform);
            }
        });
        m_buttons.append(row);
        y += 40 + 4;
    }
    m_scroll->verticalScrollBar()->setValue(0);
}

void ZVAllGameSegmentPlatformViewController::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1-point border on whole pixels; on the bare edge half of it
    // would be cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    painter.fillPath(path, appColor(AppStyle::Role::background));
    painter.setPen(QPen(appColor(AppStyle::Role::text, 0.1), 1));
    painter.drawPath(path);
}

void ZVAllGameSegmentPlatformViewController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit closed();
}

ZVAllGameTopSegmentView::ZVAllGameTopSegmentView(QWidget* parent) : QWidget(parent) {
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Chips past the bar's end scroll sideways under a scroller drawn in the
    // bar's own colour, so none shows.
    m_scroll->setHorizontalScrollBar(new JXVericalScroller(Qt::Horizontal, m_scroll));
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(true);
    // The chips take the keyboard, the strip that holds them does not.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_row = new QWidget;
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->setSpacing(20);
    m_rowLayout->addStretch(1);
    m_scroll->setWidget(m_row);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);
}

void ZVAllGameTopSegmentView::setSegments(const QList<ZVAllFGameSegmentModel>& normal,
                                          const QList<ZVAllFGameSegmentModel>& platform) {
    m_normal = normal;
    m_platform = platform;
    m_shown = normal;
    if (!platform.isEmpty()) {
        // This chip stands for the whole platform list and is not a tag that can be reported:
        // below, the first platform tag goes out in its place.
        ZVAllFGameSegmentModel chip{QJsonValue()};
        chip.isPlatform = true;
        chip.tag_name = catalogueText("trq_allGame_segment_platform");
        m_shown.append(chip);
    }
    // With no tags at all the old chips go and nothing is reported.
    if (m_shown.isEmpty()) {
        rebuildChips();
        return;
    }
    for (ZVAllFGameSegmentModel& model : m_shown) {
        model.isSelected = false;
    }
    m_shown.first().isSelected = true;
    rebuildChips();
    const ZVAllFGameSegmentModel first = m_shown.first().isPlatform ? m_platform.first() : m_normal.first();
    if (selectedSegmentBlock) {
        selectedSegmentBlock(first);
    }
}

void ZVAllGameTopSegmentView::rebuildChips() {
    // A chip may be rebuilt from its own click: let it finish first.
    for (ZVAllFGameTopSegmentTag* chip : m_chips) {
        // Taken out of the layout at once, so that the indexes from 0 below count the new chips
        // alone and the stretch stays last.
        m_rowLayout->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    m_chips.clear();
    int at = 0;
    for (const ZVAllFGameSegmentModel& model : m_shown) {
        auto* chip = new ZVAllFGameTopSegmentTag(model, m_row);
        connect(chip, &QAbstractButton::clicked, this, [this, chip] {
            const ZVAllFGameSegmentModel model = chip->segmentModel();
            // A second click on the lit ordinary tag would just report the same choice again. The
            // platform chip is let through even when lit, because its click opens the list.
            if (model.isSelected && !model.isPlatform) {
                return;
            }
            handleTagClick(model, chip);
            if (model.isPlatform) {
                chip->setArrowUp(isPopoverVisible());
            }
        });
        m_rowLayout->insertWidget(at++, chip);
        m_chips.append(chip);
    }
}

void ZVAllGameTopSegmentView::handleTagClick(const ZVAllFGameSegmentModel& model,
                                             ZVAllFGameTopSegmentTag* chip) {
    if (model.isPlatform) {
        togglePlatformPopover(chip);
    } else {
        selectSegment(model);
    }
}

bool ZVAllGameTopSegmentView::isPopoverVisible() const {
    return m_popover && m_popover->isVisible();
}

void ZVAllGameTopSegmentView::togglePlatformPopover(ZVAllFGameTopSegmentTag* chip) {
    if (!m_popover) {
        m_popover = new ZVAllGameSegmentPlatformViewController(this);
        m_popover->selectBlock = [this](const ZVAllFGameSegmentModel& platform) {
            m_popover->hide();
            selectSegment(platform);
        };
        // Closing by any way (a pick, a click outside) puts the arrow back down.
        connect(m_popover, &ZVAllGameSegmentPlatformViewController::closed, this, [this] {
            for (ZVAllFGameTopSegmentTag* tag : m_chips) {
                tag->setArrowUp(false);
            }
        });
    }
    // Refilled on each click, so a popover kept from an earlier opening shows the tags of the
    // latest setSegments.
    m_popover->setPlatforms(m_platform);
    if (m_popover->isVisible()) {
        m_popover->hide();
        return;
    }
    if (chip == nullptr || window() == nullptr) {
        return;
    }
    // Centred under the chip, 10 pixels below it, in screen coordinates because a popup is a
    // window of its own. For a 90-pixel chip the left edge is at 45 - 110 = -65, counted from the
    // chip's own.
    const QPoint below =
        chip->mapToGlobal(QPoint(chip->width() / 2 - m_popover->width() / 2, chip->height() + 10));
    m_popover->move(below);
    m_popover->show();
}

void ZVAllGameTopSegmentView::selectSegment(const ZVAllFGameSegmentModel& chosen) {
    for (ZVAllFGameSegmentModel& model : m_shown) {
        // A tag_type of 1 lights the platform chip and lends it the tag's name; no ids are
        // compared in this case.
        if (chosen.tag_type == 1) {
            model.isSelected = model.isPlatform;
            if (model.isPlatform) {
                model.tag_name = chosen.tag_name;
            }
        } else {
            // Ids are matched among ordinary chips alone, so the platform chip cannot light by a
            // chance match; it also gets its general title back.
            model.isSelected = !model.isPlatform && model.tag_id == chosen.tag_id;
            if (model.isPlatform) {
                model.tag_name = catalogueText("trq_allGame_segment_platform");
            }
        }
    }
    if (selectedSegmentBlock) {
        selectedSegmentBlock(chosen);
    }
    // A chip's title, width and light are fixed when it is made, so the change in m_shown appears
    // once new chips are built.
    rebuildChips();
}
