/*
 * Shows a frameless alert and blocks the caller in a nested event loop until it closes. The
 * constructor builds the fixed parts, and the first runModal() fills them from the public settings
 * through windowDidLoad(), so those must be set beforehand. Buttons, Escape and other ways of
 * closing all lead to endOwnSession(), which makes the loop return. m_loop is set only while such
 * a session runs and points to a loop on runModal()'s stack.
 */
#include "Common/customWindowAlert.h"

#include "Common/appImage.h"
#include "Common/dqHoverButton.h"
#include "Common/hexColor.h"

#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

CustomWindowAlert::CustomWindowAlert(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(kWindowWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(12);

    m_titleRow = new QWidget(this);
    auto* titleLine = new QHBoxLayout(m_titleRow);
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(8);
    m_titleIcon = new QLabel(m_titleRow);
    m_titleIcon->setFixedSize(20, 20);
    m_titleIcon->setScaledContents(true);
    m_titleLabel = new QLabel(m_titleRow);
    QFont titleFont = m_titleLabel->font();
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    m_titleLabel->setFont(titleFont);
    QPalette light = m_titleLabel->palette();
    light.setColor(QPalette::WindowText, Qt::white);
    m_titleLabel->setPalette(light);
    titleLine->addStretch();
    titleLine->addWidget(m_titleIcon);
    titleLine->addWidget(m_titleLabel);
    titleLine->addStretch();
    column->addWidget(m_titleRow);

    m_subTitleLabel = new QLabel(this);
    m_subTitleLabel->setAlignment(Qt::AlignCenter);
    QFont subFont = m_subTitleLabel->font();
    subFont.setPixelSize(14);
    m_subTitleLabel->setFont(subFont);
    QPalette soft = m_subTitleLabel->palette();
    soft.setColor(QPalette::WindowText, hexColor("#FFFFFF", 0.8));
    m_subTitleLabel->setPalette(soft);
    column->addWidget(m_subTitleLabel);
    column->addSpacing(12);

    m_actionBtnsGroup = new QHBoxLayout;
    m_actionBtnsGroup->setSpacing(16);
    column->addLayout(m_actionBtnsGroup);

    // Kept out of the layout; windowDidLoad() positions it once the window's size is known.
    m_closeBtn = new trimbly::DQHoverButton(this);
    m_closeBtn->setFixedSize(20, 20);
    m_closeBtn->setImage(trimbly::appImage("icon_alert_close", QSize(20, 20)));
}

CustomWindowAlert::~CustomWindowAlert() {
    // If the alert is destroyed during its session, the loop must still be told to stop, or
    // runModal() would never return.
    endOwnSession();
}

QColor CustomWindowAlert::accent(double alpha) {
    return QColor::fromRgbF(52 / 255.0f, 209 / 255.0f, 120 / 255.0f, static_cast<float>(alpha));
}

// Chooses colours by kind, then applies them both as the current look and as the values for the
// normal and hover states. An unset hover value falls back to the normal one, so a custom button
// does not change colour under the pointer, while confirm goes from 0.38 to 0.5 background
// opacity.
trimbly::DQHoverButton* CustomWindowAlert::makeActionButton(const ActionBtnStyle& style, QWidget* parent) {
    QColor background;
    QColor titleColor;
    std::optional<QColor> border;
    std::optional<QColor> hoverBackground;
    std::optional<QColor> hoverTitle;
    std::optional<QColor> hoverBorder;
    switch (style.kind) {
        case ActionBtnStyle::confirm:
            background = accent(0.38);
            titleColor = accent();
            hoverBackground = accent(0.5);
            break;
        case ActionBtnStyle::normal:
            background = hexColor("#FFFFFF", 0.06);
            titleColor = hexColor("#FFFFFF", 0.8);
            border = hexColor("#FFFFFF", 0.12);
            hoverTitle = accent();
            hoverBorder = accent(0.3);
            break;
        case ActionBtnStyle::custom:
            background = style.backgroundColor;
            titleColor = style.titleColor;
            border = style.borderColor;
            break;
    }
    auto* button = new trimbly::DQHoverButton(parent);
    QFont font = button->font();
    font.setPixelSize(12);
    button->setFont(font);
    button->setTitle(style.title);
    setTitleColor(button, titleColor);
    button->setTitleColor(titleColor);
    button->normalTitleColor = titleColor;
    button->setCornerRadius(16);
    button->normalBackColor = background;
    button->hoverBackColor = hoverBackground.value_or(background);
    button->setLayerBackgroundColor(background);
    button->hoverTitleColor = hoverTitle.value_or(titleColor);
    if (border) {
        button->normalBoardColor = *border;
        button->hoverBoardColor = hoverBorder.value_or(*border);
    }
    // When the style chose no border, normalBoardColor still holds the button's own initial value.
    button->setBorder(1, button->normalBoardColor);
    button->setFixedSize(104, 32);
    return button;
}

// Runs once per alert: changes to the title, subtitle or buttons after the first session has begun
// are not picked up, and running it twice would add the action buttons again.
void CustomWindowAlert::windowDidLoad() {
    if (m_loaded) {
        return;
    }
    m_loaded = true;
    m_subTitleLabel->setWordWrap(true);

    m_closeBtn->normalBackColor = Qt::transparent;
    m_closeBtn->hoverBackColor = Qt::transparent;
    m_closeBtn->setLayerBackgroundColor(Qt::transparent);
    m_closeBtn->normalBoardColor = Qt::transparent;
    m_closeBtn->setBorder(1, Qt::transparent);
    auto* fade = new QGraphicsOpacityEffect(m_closeBtn);
    fade->setOpacity(1.0);
    m_closeBtn->setGraphicsEffect(fade);
    // The effect belongs to the button, which deletes it when another effect is set, so the
    // callback holds a QPointer and checks it.
    m_closeBtn->hoverStateCallback = [fade = QPointer<QGraphicsOpacityEffect>(fade)](bool in) {
        if (fade) {
            fade->setOpacity(in ? 0.5 : 1.0);
        }
    };
    connect(m_closeBtn, &QPushButton::clicked, this, &CustomWindowAlert::closeBtnAction);

    switch (title.kind) {
        case TitleStyle::iconTitle:
            m_titleIcon->setPixmap(trimbly::appImage(title.imageName, QSize(20, 20)));
            m_titleLabel->setText(title.title);
            break;
        case TitleStyle::text:
            m_titleIcon->hide();
            m_titleLabel->setText(title.title);
            break;
        case TitleStyle::hidden:
            m_titleIcon->hide();
            m_titleLabel->hide();
            m_titleRow->hide();
            break;
    }
    m_subTitleLabel->setText(subtitle);
    m_closeBtn->setVisible(showClose);

    // The stretches on both sides keep the buttons centred, however many there are.
    m_actionBtnsGroup->addStretch();
    for (size_t i = 0; i < actionBtns.size(); ++i) {
        trimbly::DQHoverButton* button = makeActionButton(actionBtns[i], this);
        // The tag carries the button's position in actionBtns: the third gets kButtonTagBase + 2,
        // and actionBtnClickWithBtn() subtracts the base to report 2.
        button->setProperty("tag", kButtonTagBase + static_cast<int>(i));
        connect(button, &QPushButton::clicked, this, [this, button] { actionBtnClickWithBtn(button); });
        m_actionBtnsGroup->addWidget(button);
    }
    m_actionBtnsGroup->addStretch();
    // Must come after all texts and buttons are in, as the height depends on them. The close
    // button is then placed 16 pixels from the top and right edges.
    adjustSize();
    m_closeBtn->move(width() - 16 - m_closeBtn->width(), 16);
    // The action buttons were created later and would otherwise be stacked above it.
    m_closeBtn->raise();
}

std::vector<trimbly::DQHoverButton*> CustomWindowAlert::actionButtons() const {
    std::vector<trimbly::DQHoverButton*> buttons;
    for (int i = 0; i < m_actionBtnsGroup->count(); ++i) {
        // The stretches are layout items without a widget, so the cast gives null and they are
        // skipped. Before windowDidLoad() the result is empty.
        if (auto* button = qobject_cast<trimbly::DQHoverButton*>(m_actionBtnsGroup->itemAt(i)->widget())) {
            buttons.push_back(button);
        }
    }
    return buttons;
}

void CustomWindowAlert::runModal() {
    if (m_loop) {
        return;  // already in its session
    }
    windowDidLoad();
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    QEventLoop loop;
    m_loop = &loop;
    // Turns null if the alert is destroyed while the loop runs; m_loop may then no longer be
    // written.
    const QPointer<CustomWindowAlert> self(this);
    loop.exec(QEventLoop::DialogExec);
    if (self) {  // a button's action may have destroyed the alert
        // Clearing it allows the alert to be run again and keeps later closes from touching a loop
        // that is gone.
        m_loop = nullptr;
    }
}

void CustomWindowAlert::endOwnSession() {
    // Null when the alert was shown without runModal(); closing it then ends nothing.
    if (m_loop) {
        m_loop->exit(0);
    }
}

void CustomWindowAlert::actionBtnClickWithBtn(trimbly::DQHoverButton* button) {
    const int index = button->property("tag").toInt() - kButtonTagBase;
    if (btnAction) {
        // The action runs before the window closes, so the alert is still in its session during
        // the callback.
        btnAction(index);
    }
    close();
    // close() normally ends the session already through closeEvent(). The repeated exit does no
    // harm, because m_loop stays set until exec() has returned.
    endOwnSession();
}

void CustomWindowAlert::closeBtnAction() {
    close();
    endOwnSession();
}

void CustomWindowAlert::keyPressEvent(QKeyEvent* event) {
    // Works like the close button even when showClose is false, and does not call btnAction.
    if (event->key() == Qt::Key_Escape) {
        closeBtnAction();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CustomWindowAlert::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // However the window closes, only its own session ends.
    endOwnSession();
}

void CustomWindowAlert::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The corners outside this shape stay see-through because the window has a translucent
    // background.
    shape.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, 0.94f));
}

void CustomWindowAlert::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Remembers where the window was gripped. With the pointer at (500, 300) and the window at
        // (420, 260) the offset is (80, 40), so moving the pointer to (510, 300) puts the window
        // at (430, 260).
        m_dragOffset = event->globalPosition().toPoint() - pos();
    }
    event->accept();
}

void CustomWindowAlert::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - m_dragOffset);
    } else {
        // A move without the left button held ends the drag, so the window does not keep following
        // the pointer.
        m_dragging = false;
    }
    event->accept();
}
