/*
 * Shows one line of text, shortened only at paint time, inside a pressable item. The label keeps
 * the whole string and cuts it to the current width, while the item decides its text, colour and
 * position. Mouse presses and press() both end in the same callback, which may be left empty.
 */
#include "Main/GameAccDetail/gameAccSelectItemView.h"

#include "Main/GameAccDetail/gameAccStyle.h"

#include <QPainter>

GameAccElidedLabel::GameAccElidedLabel(QWidget* parent) : QLabel(parent) {}

void GameAccElidedLabel::setFullText(const QString& text) {
    m_fullText = text;
    // QLabel's own copy feeds its size hint; painting reads m_fullText instead, so calling setText
    // alone would not change what is shown.
    setText(text);
    update();
}

QString GameAccElidedLabel::shownText() const {
    return fontMetrics().elidedText(m_fullText, Qt::ElideRight, contentsRect().width());
}

void GameAccElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    // The colour comes from the palette, which is how setContent switches between white and grey.
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter), shownText());
}

GameAccSelectItemView::GameAccSelectItemView(QWidget* parent) : ZVCustomHoverView(parent) {
    m_contentLabel = new GameAccElidedLabel(this);
    GameAccStyle::makeTextField(m_contentLabel, GameAccStyle::systemFont(12), Qt::white);
    // Mouse events pass through the label to the item, which handles the press.
    m_contentLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::PointingHandCursor);
    setPressable(true);
    layoutLabel();
}

void GameAccSelectItemView::press() {
    if (clickBlock) {
        clickBlock();
    }
}

void GameAccSelectItemView::setPlacement(Placement placement) {
    m_placement = placement;
    layoutLabel();
}

void GameAccSelectItemView::setContent(const QString& placeholder, const QString& value) {
    // Starts from the label's current palette so that its other colour roles survive the change.
    QPalette palette = m_contentLabel->palette();
    if (!value.isEmpty()) {
        m_contentLabel->setFullText(value);
        m_contentLabel->setToolTip(value);
        palette.setColor(QPalette::WindowText, Qt::white);
    } else {
        m_contentLabel->setFullText(placeholder);
        // Clears the tooltip left by an earlier value.
        m_contentLabel->setToolTip({});
        palette.setColor(QPalette::WindowText, placeholderColor());
    }
    m_contentLabel->setPalette(palette);
}

void GameAccSelectItemView::mousePressEvent(QMouseEvent* event) {
    ZVCustomHoverView::mousePressEvent(event);
    // Runs on the press itself, without waiting for the release, and after the base class has
    // handled the event.
    if (clickBlock) {
        clickBlock();
    }
}

void GameAccSelectItemView::resizeEvent(QResizeEvent* event) {
    ZVCustomHoverView::resizeEvent(event);
    layoutLabel();
}

void GameAccSelectItemView::layoutLabel() {
    const int h = m_contentLabel->fontMetrics().height() + 2;
    // At a width of 200 a zone label spans 0 to 188 and a node label 12 to 200. In an item
    // narrower than the inset the width is held at 0.
    const int left = m_placement == Placement::Zone ? 0 : kInset;
    const int right = m_placement == Placement::Zone ? width() - kInset : width();
    m_contentLabel->setGeometry(left, (height() - h) / 2, std::max(0, right - left), h);
}
