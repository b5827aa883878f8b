/*
 * Runs a fixed-size search box in which a frameless text field lies over a background, focus ring
 * and magnifier painted by the view itself. The field's focus callbacks set m_focused, and
 * paintEvent reads it to choose the look. Return, Escape and clicks elsewhere are caught in
 * eventFilter, which is installed on the whole application as well as on the field.
 */
#include "Main/Search/zvMainSearchView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Common/appStyle.h"
#include "Common/dqFocusAwareTextField.h"
#include "Main/GameList/catalogueTexts.h"
#include "services/catalogue/catalogueText.h"
#include "services/report/dataUploadManager.h"

using trimbly::appColor;
using trimbly::AppStyle;

ZVMainSearchView::ZVMainSearchView(DataUploadManager* reports, QWidget* parent)
    : QWidget(parent), m_reports(reports) {
    setFixedSize(316, 40);
    m_field = new trimbly::DQFocusAwareTextField(this);
    m_field->setFrame(false);
    m_field->setPlaceholderText(catalogueText("trq_mainSearchView_searchTextField_placeHolder"));
    // Starts at x 46, right of the painted magnifier, and is 254 wide, which leaves 16 free at the
    // right edge.
    m_field->setGeometry(16 + 18 + 12, (40 - 20) / 2, 316 - 46 - 16, 20);
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: %1;"
                                          " font-size: 12px; }")
                               .arg(appColor(AppStyle::Role::text, 0.8).name(QColor::HexArgb)));
    QPalette palette = m_field->palette();
    palette.setColor(QPalette::PlaceholderText, appColor(AppStyle::Role::muted));
    m_field->setPalette(palette);
    m_field->onFocus = [this] {
        m_focused = true;
        update();
        if (m_reports != nullptr) {
            m_reports->reportClickEvent(QStringLiteral("homepage_search_click"));
        }
    };
    m_field->onUnfocus = [this] {
        m_focused = false;
        update();
    };
    m_field->textDidChange = [this] { controlTextDidChange(); };
    m_field->installEventFilter(this);
    // Presses on other widgets reach this view only through the application. eventFilter uses
    // m_field, so the field must exist before this call.
    qApp->installEventFilter(this);
}

ZVMainSearchView::~ZVMainSearchView() {
    qApp->removeEventFilter(this);
}

void ZVMainSearchView::controlTextDidChange() {
    const QString text = m_field->text();
    const QString limited = CatalogueText::limitSearchText(text);
    if (limited != text) {
        // Setting the text moves the cursor to the end, so it is written back only when the limit
        // changed it.
        m_field->setText(limited);
    }
}

bool ZVMainSearchView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            m_field->clearFocus();
            if (searchActionBlock) {
                searchActionBlock(m_field->text());
            }
            // Consumed even with no searchActionBlock set; an empty text is passed to the block
            // too.
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            m_field->clearFocus();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonPress && m_field->hasFocus()) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // `watched` may be any widget, so the test uses global coordinates. With the view at (100,
        // 100) the field covers x 146 to 399, so a press on the magnifier at x 125 also drops
        // focus. The press is not consumed and still reaches its target.
        const QRect field(m_field->mapToGlobal(QPoint(0, 0)), m_field->size());
        if (mouse->button() == Qt::LeftButton && !field.contains(mouse->globalPosition().toPoint())) {
            m_field->clearFocus();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ZVMainSearchView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    if (m_focused) {
        QLinearGradient ring(box.topLeft(), box.bottomLeft());
        ring.setColorAt(0, QColor(0x9C, 0xF0, 0xDC));
        ring.setColorAt(1, QColor(0x97, 0xA0, 0xF8));
        QPainterPath outer;
        outer.addRoundedRect(box, 8, 8);
        painter.fillPath(outer, ring);
    }
    QPainterPath inner;
    inner.addRoundedRect(box.adjusted(1, 1, -1, -1), 8, 8);
    // The box is inset by 1, so a one-pixel rim of the gradient stays visible. The background goes
    // under the faint tint to keep the gradient from showing through.
    painter.fillPath(inner, appColor(AppStyle::Role::background));
    painter.fillPath(inner, appColor(AppStyle::Role::text, 0.05));
    // The magnifier.
    const QColor icon = appColor(AppStyle::Role::text, m_focused ? 0.9 : 0.5);
    painter.setPen(QPen(icon, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(16 + 2, 11 + 2, 11, 11));
    painter.drawLine(QPointF(16 + 12, 11 + 12), QPointF(16 + 16.5, 11 + 16.5));
}
