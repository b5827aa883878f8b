/*
 * Builds, sizes and shows the general alert and disposes of it after use. Both showAlert forms go
 * through makeAlert(), which builds the window, fills it and stores the actions, and then
 * present(), which either blocks in the modal loop or lists the alert and returns it. The buttons
 * and Escape meet in buttonClicked(), which closes the window, releases a listed alert and runs
 * the action. configure() works out the layout values and layoutViews() turns them into geometry,
 * so they must run in that order.
 */
#include "Common/jxCommonAlertWindowController.h"

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTextDocument>
#include <QTextOption>
#include <cmath>

namespace trimbly {

namespace {

std::unique_ptr<JXCommonAlertWindowController> makeAlert(const std::optional<QString>& icon,
                                                         const std::optional<QString>& title,
                                                         const std::optional<QString>& content,
                                                         const std::optional<QString>& cancelTitle,
                                                         const std::optional<QString>& highlightTitle,
                                                         JXCommonAlertWindowController::Action cancel,
                                                         JXCommonAlertWindowController::Action highlight) {
    auto alert = std::make_unique<JXCommonAlertWindowController>();
    alert->window();  // loads the layout, so windowDidLoad has run
    alert->configure(icon, title, content, cancelTitle, highlightTitle);
    alert->cancelButtonBlock = std::move(cancel);
    alert->highlightButtonBlock = std::move(highlight);
    return alert;
}

// Ownership splits here. A modal alert stays with the unique_ptr and is destroyed when this
// function returns, hence the null answer. A non-modal one is released to the list, and
// buttonClicked() deletes it later.
JXCommonAlertWindowController* present(std::unique_ptr<JXCommonAlertWindowController> alert, bool isModal) {
    if (isModal) {
        alert->runModal();
        return nullptr;
    }
    JXCommonAlertWindowController* open = alert.release();
    JXCommonAlertWindowController::customerAlertWindows().append(open);
    open->window()->show();
    open->window()->activateWindow();
    return open;
}

}  // namespace

QList<JXCommonAlertWindowController*>& JXCommonAlertWindowController::customerAlertWindows() {
    static QList<JXCommonAlertWindowController*> windows;
    return windows;
}

JXCommonAlertWindowController* JXCommonAlertWindowController::showAlert(
    const std::optional<QString>& content, const std::optional<QString>& cancelTitle,
    const std::optional<QString>& highlightTitle, bool isModal, Action cancel, Action highlight) {
    // Without an icon name configure() takes its text-only layout, which hides the icon and the
    // title.
    return present(makeAlert(std::nullopt, std::nullopt, content, cancelTitle, highlightTitle,
                             std::move(cancel), std::move(highlight)),
                   isModal);
}

JXCommonAlertWindowController* JXCommonAlertWindowController::showAlert(
    const std::optional<QString>& icon, const std::optional<QString>& title,
    const std::optional<QString>& content, const std::optional<QString>& cancelTitle,
    const std::optional<QString>& highlightTitle, bool isModal, Action cancel, Action highlight) {
    // The name handed on is always set, so this form always gets the icon layout. Only an absent
    // name is replaced; an empty one is passed on as it is.
    const QString iconName = icon.value_or(QStringLiteral("icon_commonAlert_tips"));
    return present(makeAlert(iconName, title, content, cancelTitle, highlightTitle, std::move(cancel),
                             std::move(highlight)),
                   isModal);
}

JXCommonAlertWindowController::JXCommonAlertWindowController() = default;

JXCommonAlertWindowController::~JXCommonAlertWindowController() {
    // The list holds plain pointers, so an alert takes itself out however it comes to be
    // destroyed.
    customerAlertWindows().removeAll(this);
    m_modalLoop.quit();
}

// Used both by the content label and by textHeight(), so that the measured text and the drawn text
// agree.
QFont JXCommonAlertWindowController::contentFont() {
    return appFont(16, QFont::Medium);
}

QFont JXCommonAlertWindowController::buttonFont() {
    return appFont(14, QFont::DemiBold);
}

// Lays the text out off screen just as wide as the content label. The document margin is zeroed
// because Qt's default would add to the height, and a word wider than the line is broken instead
// of running past the edge. A layout height of 38.4 gives 39 + 1 = 40.
qreal JXCommonAlertWindowController::textHeight(const QString& text) {
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(contentFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document.setDefaultTextOption(option);
    document.setPlainText(text);
    document.setTextWidth(kContentWidth);
    return std::ceil(document.size().height()) + 1;
}

// Rounded up so that a fraction of a pixel is not cut off; configure() adds 40 for the space
// beside the title.
qreal JXCommonAlertWindowController::titleWidth(const QString& text) {
    return std::ceil(QFontMetricsF(buttonFont()).horizontalAdvance(text));
}

ZVNoTitleBarBaseWindow* JXCommonAlertWindowController::window() {
    if (m_window) {
        return m_window.get();
    }
    // The layout: a rounded panel with the icon and the title at the top, the
    // content below them and the buttons at the bottom.
    m_window = std::make_unique<ZVNoTitleBarBaseWindow>();
    m_window->setObjectName(QStringLiteral("JXCommonAlertWindowController"));
    // The height is provisional, as configure() sets the real one. The width stays, since
    // configure() changes only the height and the top.
    m_window->resize(kWindowWidth, 220);
    // The window owns this panel and the panel owns the labels and buttons, so all go with the
    // window and the QPointer outlets then turn null.
    mainBackView = new LayerView(m_window.get());
    iconImageView = new QLabel(mainBackView);
    iconImageView->setAlignment(Qt::AlignCenter);
    titleLabel = new QLabel(mainBackView);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setFont(appFont(18, QFont::DemiBold));
    contentLabel = new QLabel(mainBackView);
    contentLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    contentLabel->setWordWrap(true);
    contentLabel->setFont(contentFont());
    cancelButton = new DQHoverButton(mainBackView);
    highlightButton = new DQHoverButton(mainBackView);
    cancelButton->setFont(buttonFont());
    highlightButton->setFont(buttonFont());
    connect(cancelButton, &QPushButton::clicked, this, &JXCommonAlertWindowController::cancelButtonClicked);
    connect(highlightButton, &QPushButton::clicked, this,
            &JXCommonAlertWindowController::highlightButtonClicked);
    // Comes last because styling dereferences the panel, the labels and both buttons.
    windowDidLoad();
    return m_window.get();
}

void JXCommonAlertWindowController::windowDidLoad() {
    applyStyle();
    // Only this alert's own window ends its modal loop.
    connect(m_window.get(), &ZVNoTitleBarBaseWindow::windowWillClose, this,
            &JXCommonAlertWindowController::windowWillClose);
    m_window->installEventFilter(this);
}

bool JXCommonAlertWindowController::eventFilter(QObject* watched, QEvent* event) {
    // Escape closes the alert as a close button would: no action runs.
    if (watched == m_window.get() && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // An empty action takes the same closing path as a button, so a non-modal alert is also
        // taken off the list and deleted.
        buttonClicked({});
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void JXCommonAlertWindowController::windowWillClose() {
    m_modalLoop.quit();
}

// Needs window() to have built the views, since it uses them unchecked.
void JXCommonAlertWindowController::applyStyle() {
    m_window->setMovableByWindowBackground(true);
    // Lets what lies behind the window show outside the panel's rounded corners.
    m_window->setAttribute(Qt::WA_TranslucentBackground);
    mainBackView->setBackgroundColor(appColor(AppStyle::Role::panel));
    mainBackView->setCornerRadius(16);
    titleLabel->setStyleSheet(QStringLiteral("color: #ffffff;"));
    contentLabel->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 204);"));

    // The fill, title and border colours are each given twice with the same value, once as the
    // current look and once as the normal one. Change both together, or the button starts out in a
    // different look from its normal one.
    cancelButton->setCornerRadius(10);
    cancelButton->setLayerBackgroundColor(whiteAlpha(5));
    cancelButton->normalBackColor = whiteAlpha(5);
    cancelButton->hoverBackColor = whiteAlpha(10);
    cancelButton->setTitleColor(whiteAlpha(35));
    cancelButton->normalTitleColor = whiteAlpha(35);
    cancelButton->hoverTitleColor = whiteAlpha(35);
    // A hairline round it, so the quiet button still reads as one to press
    // (its muted title alone reads as a disabled one).
    cancelButton->normalBoardColor = whiteAlpha(14);
    cancelButton->hoverBoardColor = whiteAlpha(24);
    cancelButton->setBorder(1, whiteAlpha(14));

    highlightButton->setCornerRadius(10);
    highlightButton->setLayerBackgroundColor(appColor(AppStyle::Role::accent));
    highlightButton->normalBackColor = appColor(AppStyle::Role::accent);
    highlightButton->hoverBackColor = appColor(AppStyle::Role::accentHover);
    highlightButton->setTitleColor(Qt::white);
    highlightButton->normalTitleColor = QColor(Qt::white);
    highlightButton->hoverTitleColor = QColor(Qt::white);
}

// The height grows with the text. For a text height of 40, the text form is 200 high and the icon
// form 294; with neither icon nor content it is 160.
void JXCommonAlertWindowController::configure(const std::optional<QString>& icon,
                                              const std::optional<QString>& title,
                                              const std::optional<QString>& content,
                                              const std::optional<QString>& cancelTitle,
                                              const std::optional<QString>& highlightTitle) {
    window()->activateWindow();
    const qreal h = textHeight(content.value_or(QString()));
    qreal height = 160;
    if (icon) {
        iconImageView->setVisible(true);
        iconImageView->setPixmap(appImage(*icon));
        titleLabel->setVisible(title.has_value());
        if (title) {
            titleLabel->setText(*title);
        }
        contentLabel->setText(content.value_or(QString()));
        // The title takes 108 to 132, so the content starts below it at 138, or moves up to 120
        // when there is no title. The window height is the same in both cases.
        contentLabelTop = title ? 138 : 120;
        m_contentHeight = h;
        height = h + 254;
    } else {
        iconImageView->setVisible(false);
        titleLabel->setVisible(false);
        if (content) {
            contentLabel->setText(*content);
            contentLabelTop = 40;
            m_contentHeight = h;
            height = h + 160;
        }
    }

    if (!cancelTitle) {
        cancelButton->setVisible(false);
        // A button without a title would be an empty blue blot: with no title
        // there is no button, and Escape is the way out.
        const QString text = highlightTitle.value_or(QString());
        highlightButton->setVisible(!text.isEmpty());
        highlightButton->setTitle(text);
        highlightButton->setTitleColor(Qt::white);
        hightLightButtonWidth = titleWidth(text) + 40;
        // Minus half the width centres a lone highlight button: a title 60 wide gives a button of
        // 100 and an offset of -50.
        hightLightButtoLeading = -hightLightButtonWidth / 2;
    } else {
        cancelButton->setVisible(true);
        cancelButton->setTitle(*cancelTitle);
        cancelButton->setTitleColor(whiteAlpha(35));
        cancelButtonWidth = titleWidth(*cancelTitle) + 40;
        highlightButton->setVisible(highlightTitle.has_value());
        if (highlightTitle) {
            highlightButton->setTitle(*highlightTitle);
            highlightButton->setTitleColor(Qt::white);
            hightLightButtonWidth = titleWidth(*highlightTitle) + 40;
        }
    }

    // Without a button the alert ends below its text: the button row and the
    // space above it would read as a button that failed to draw.
    if (cancelButton->isHidden() && highlightButton->isHidden()) {
        // Takes off the 36 of the button and the 40 below it: a text alert of 200 shrinks to 124,
        // which leaves 44 under a text that ends at 80.
        height -= kButtonHeight + 40;
    }

    // Same horizontal place and width, the new height, kept on screen.
    QRect frame = m_window->geometry();
    frame.setHeight(qRound(height));
    if (const QScreen* screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centred in the available area: a 200 high alert in an area of 1000 starts 400 below its
        // top. One taller than the area starts at the top, so its beginning stays on screen.
        frame.moveTop(area.top() + qMax(0, (area.height() - frame.height()) / 2));
    }
    // Must come before layoutViews(), which reads the window's width and height.
    m_window->setGeometry(frame);
    layoutViews();
    m_window->update();
}

void JXCommonAlertWindowController::layoutViews() {
    const int width = m_window->width();
    const int height = m_window->height();
    mainBackView->setGeometry(0, 0, width, height);
    iconImageView->setGeometry((width - 64) / 2, 40, 64, 64);
    titleLabel->setGeometry(20, 108, width - 40, 24);
    contentLabel->setGeometry((width - kContentWidth) / 2, qRound(contentLabelTop), kContentWidth,
                              qRound(m_contentHeight));
    const int centre = width / 2;
    // The row is placed from the bottom edge up, so it follows the height that configure() chose.
    const int buttonTop = height - 40 - kButtonHeight;
    highlightButton->setGeometry(qRound(centre + hightLightButtoLeading), buttonTop,
                                 qRound(hightLightButtonWidth), kButtonHeight);
    // The cancel button ends as far left of the centre as the highlight
    // button starts right of it.
    // A cancel button alone sits in the middle.
    const qreal cancelLeft = highlightButton->isHidden()
                                 ? centre - cancelButtonWidth / 2
                                 : centre - kDefaultHighlightLeading - cancelButtonWidth;
    cancelButton->setGeometry(qRound(cancelLeft), buttonTop, qRound(cancelButtonWidth), kButtonHeight);
}

// Blocks until windowWillClose() quits the loop, whichever way the window was closed.
void JXCommonAlertWindowController::runModal() {
    m_modalLoop.run(window());
}

void JXCommonAlertWindowController::buttonClicked(const Action& action) {
    // Kept for the action: removing a non-modal alert from the list lets it go.
    const Action run = action;
    // Closing comes first, so the alert is already gone from the screen when the action runs, for
    // instance to show another alert.
    m_window->close();
    // Only non-modal alerts are listed. A modal one still belongs to present(), further up the
    // stack, and must not be deleted here as well.
    const bool wasListed = customerAlertWindows().removeAll(this) > 0;
    if (wasListed) {
        // Deferred because this runs inside the click or key event of a widget that the alert
        // owns; deleting at once would destroy that widget while its handler is still running.
        deleteLater();
    }
    // Empty for Escape and for a button whose caller gave no action; calling an empty
    // std::function would throw.
    if (run) {
        run();
    }
}

void JXCommonAlertWindowController::highlightButtonClicked() {
    buttonClicked(highlightButtonBlock);
}

void JXCommonAlertWindowController::cancelButtonClicked() {
    buttonClicked(cancelButtonBlock);
}

}  // namespace trimbly
