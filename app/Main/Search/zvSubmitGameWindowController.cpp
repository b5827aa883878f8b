/*
 * Takes the name of a game from the user and sends it to the report service. The window checks the
 * sign-in, shows itself and empties the form; the form holds the field, the button and the
 * submission. While a report is under way m_loading is set, and it serves both as the visible
 * loader and as the lock against a second report. Success hides the window and failure leaves it
 * open with the name still in the field; either way a toast tells the user.
 */
#include "Main/Search/zvSubmitGameWindowController.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "Common/appStyle.h"
#include "Common/dqFocusAwareTextField.h"
#include "Common/kwToastView.h"
#include "Common/zvLoadingMsgView.h"
#include "Main/GameList/catalogueTexts.h"
#include "services/account/zvUserManager.h"
#include "services/report/dataUploadManager.h"

using trimbly::appColor;
using trimbly::AppStyle;

namespace {
// Shared by the field's geometry and paintEvent, so the drawn frame and the text stay together. It
// is centred in the 500 px form: 39 px on the left, and 39 + 422 = 461 leaves 39 on the right.
constexpr QRect kInputFrame(39, 104, 422, 48);
}

ZVSubmitGameViewController::ZVSubmitGameViewController(CatalogueActions actions, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions)) {
    setFixedSize(500, 276);
    m_title = new QLabel(catalogueText("trq_submitGameView_title_string"), this);
    m_title->setGeometry(39, 36, 380, 28);
    m_title->setStyleSheet(QStringLiteral("color: %1; font-size: 18px; font-weight: 600;")
                               .arg(AppStyle::hex(AppStyle::Role::text)));
    m_close = new QPushButton(QStringLiteral("\u2715"), this);
    m_close->setGeometry(500 - 24 - 24, 20, 24, 24);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                       " font-size: 14px; } QPushButton:hover { color: %2; }")
            .arg(AppStyle::hex(AppStyle::Role::muted), AppStyle::hex(AppStyle::Role::text)));
    connect(m_close, &QPushButton::clicked, this, &ZVSubmitGameViewController::closeForm);
    m_input = new trimbly::DQFocusAwareTextField(this);
    // The field has no frame of its own and sits inside the painted one, 14 px in from the sides
    // and 1 px from top and bottom: (53, 105), 394 by 46. The 1 px leaves the painted border
    // uncovered.
    m_input->setGeometry(kInputFrame.adjusted(14, 1, -14, -1));
    m_input->setFrame(false);
    m_input->setPlaceholderText(catalogueText("trq_submitGameView_input_placeHolder"));
    m_input->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: %1;"
                                          " font-size: 13px; }")
                               .arg(AppStyle::hex(AppStyle::Role::text)));
    QPalette palette = m_input->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(131, 136, 145));
    m_input->setPalette(palette);
    // Focus affects only the painting: the flag picks the border in paintEvent, and update() is
    // needed to have it redrawn.
    m_input->onFocus = [this] {
        m_focused = true;
        update();
    };
    m_input->onUnfocus = [this] {
        m_focused = false;
        update();
    };
    // Reads m_submit, which is created just below, so the text must not change before that. The
    // first clear comes from reset() at the end of the constructor.
    m_input->textDidChange = [this] { m_submit->setEnabled(!m_input->text().isEmpty()); };
    m_input->installEventFilter(this);
    m_submit = new QPushButton(catalogueText("trq_submitGameView_submitButton_title"), this);
    m_submit->setGeometry(39, 188, 422, 44);
    m_submit->setCursor(Qt::PointingHandCursor);
    m_submit->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: rgb(70, 80, 240); border: none;"
                       " border-radius: 12px; font-size: 14px; font-weight: 500; }"
                       " QPushButton:hover { background: rgba(70, 80, 240, 204); }"
                       " QPushButton:disabled { color: rgba(255, 255, 255, 140);"
                       " background: rgba(70, 80, 240, 110); }"));
    connect(m_submit, &QPushButton::clicked, this, &ZVSubmitGameViewController::submitGame);
    reset();
}

ZVSubmitGameViewController::~ZVSubmitGameViewController() {
    // Dismisses a loader still running when the form is destroyed before its report has been
    // answered.
    if (m_loading) {
        m_loading->dismiss();
    }
}

bool ZVSubmitGameViewController::isSubmitting() const {
    return !m_loading.isNull();
}

void ZVSubmitGameViewController::reset() {
    // Disabled directly and not left to textDidChange, since clearing a field that is already
    // empty may bring no change.
    m_submit->setEnabled(false);
    m_input->clear();
}

bool ZVSubmitGameViewController::eventFilter(QObject* watched, QEvent* event) {
    // Escape in the field drops the focus, and with it the ring. The event is not consumed, so the
    // field still receives the key afterwards.
    if (watched == m_input && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        m_input->clearFocus();
    }
    return QWidget::eventFilter(watched, event);
}

void ZVSubmitGameViewController::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(kInputFrame);
    // With focus, the gradient fills the whole rounded frame and a dark shape 1 px smaller covers
    // its middle, which leaves a 1 px ring. The gradient runs from right to left.
    if (m_focused) {
        QLinearGradient ring(frame.topRight(), frame.topLeft());
        ring.setColorAt(0, QColor(151, 160, 248));
        ring.setColorAt(1, QColor(156, 240, 220));
        QPainterPath outer;
        outer.addRoundedRect(frame, 8, 8);
        painter.fillPath(outer, ring);
        QPainterPath inner;
        inner.addRoundedRect(frame.adjusted(1, 1, -1, -1), 8, 8);
        painter.fillPath(inner, QColor(32, 32, 32));
    } else {
        QPainterPath panel;
        // The half-pixel inset centres the 1 px pen on whole pixels, so the straight edges stay
        // sharp under antialiasing: the left edge moves from 39 to 39.5 and covers the column from
        // 39 to 40.
        panel.addRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(panel, QColor(32, 32, 32));
        painter.fillPath(panel, appColor(AppStyle::Role::text, 0.05));
        painter.setPen(QPen(QColor(54, 58, 61), 1));
        painter.drawPath(panel);
    }
}

void ZVSubmitGameViewController::closeForm() {
    m_input->clearFocus();
    // Hides the top-level window and not just the form. The text stays in the field until the next
    // opening calls reset().
    window()->hide();
}

void ZVSubmitGameViewController::submitGame() {
    m_input->clearFocus();
    const QString name = m_input->text();
    // The button is disabled for an empty field, but submitGame is public and can be called
    // without it.
    if (name.isEmpty()) {
        toast(catalogueText("trq_submitGameView_input_placeHolder"), this);
        return;
    }
    if (m_loading) {
        return;  // one report at a time
    }
    if (m_actions.reports == nullptr) {
        toast(catalogueText("trq_submitGameView_submit_fail_tip"));
        return;
    }
    // Set before the report goes out, so a reply that arrives within the call still finds a loader
    // to dismiss and does not leave one behind.
    m_loading = ZVLoadingMsgView::show(*m_actions.kit.clock, {}, this);
    m_actions.reports->reportGameApply(this, name, [this](bool ok) {
        // The loader goes on success and failure alike, which also unlocks the next submission.
        if (m_loading) {
            m_loading->dismiss();
            m_loading = nullptr;
        }
        if (!ok) {
            toast(catalogueText("trq_submitGameView_submit_fail_tip"));
            return;
        }
        closeForm();
        toast(catalogueText("trq_submitGameView_submit_success_tip"));
    });
}

void ZVSubmitGameViewController::toast(const QString& text, QWidget* parent) {
    // Without a toast service in the kit the message is dropped and the caller carries on.
    if (m_actions.kit.toasts != nullptr) {
        m_actions.kit.toasts->show(text, {}, Qt::white, parent);
    }
}

ZVSubmitGameWindowController::ZVSubmitGameWindowController(CatalogueActions actions)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), m_actions(std::move(actions)) {
    // paintEvent fills a rounded shape only; the translucent background keeps the corners outside
    // it see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(500, 276);
    m_form = new ZVSubmitGameViewController(m_actions, this);
    m_form->move(0, 0);
}

void ZVSubmitGameWindowController::showSubmitWindow() {
    // A missing isSignedIn callback counts as signed out, so the form does not open without a
    // confirmed sign-in.
    if (!m_actions.isSignedIn || !m_actions.isSignedIn()) {
        if (m_actions.showLogin) {
            m_actions.showLogin();
        }
        return;
    }
    show();
    raise();
    activateWindow();
    // Runs on each call, also when the window is already open; a name typed so far is then lost.
    m_form->reset();
}

void ZVSubmitGameWindowController::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(path, QColor(32, 32, 32));
}

void ZVSubmitGameWindowController::mousePressEvent(QMouseEvent* event) {
    // Remembers where inside the window the press landed. The frameless window has no title bar to
    // drag, and presses on bare parts of the form reach this handler because the form leaves them
    // unhandled.
    m_dragFrom = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void ZVSubmitGameWindowController::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) {
        // The pointer keeps its place within the window. With the window at (200, 100) and a press
        // at (350, 130) the offset is (150, 30); moving the pointer to (400, 180) puts the window
        // at (250, 150).
        move(event->globalPosition().toPoint() - m_dragFrom);
    }
}
