/*
 * Builds two update windows from the same helpers for the panel, the notes and the buttons. The
 * first is driven by versionInfo.constraint: when it is set, the close button, the window
 * manager's close and Escape all lead to quitting or to nothing, and m_closingForQuit lets the
 * close events of that quit through. The second offers a release that can be put off, and closes
 * itself once the download address has been opened. Both reach the browser through a callback
 * handed in by the owner.
 */
#include "Main/Update/appUpdateWindowController.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCursor>

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Main/mainControls.h"
#include "Main/mainText.h"

namespace trimbly {

namespace {

// Release notes: 14-point white at 60 %, 10 points between lines.
QPlainTextEdit* makeNotesView(const QString& text, QWidget* parent) {
    auto* view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    view->setFrameShape(QFrame::NoFrame);
    view->setFont(appFont(14, QFont::Normal));
    view->setStyleSheet(
        QStringLiteral("QPlainTextEdit { color: rgba(255, 255, 255, 153); background: "
                       "transparent; } QScrollBar:vertical { width: 4px; background: "
                       "transparent; } QScrollBar::handle:vertical { background: rgba(255, 255, "
                       "255, 26); border-radius: 2px; } QScrollBar::add-line, QScrollBar::sub-line "
                       "{ height: 0; }"));
    // Set as plain text, so markup in the notes appears as typed. It has to come before the block
    // format is merged, since that reaches only the blocks the document holds at that moment.
    view->setPlainText(text);
    QTextCursor cursor(view->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(10, QTextBlockFormat::LineDistanceHeight);
    cursor.mergeBlockFormat(format);
    return view;
}

DQHoverButton* actionButton(const QString& title, bool primary, QWidget* parent) {
    auto* button = new DQHoverButton(parent);
    button->setFont(appFont(14, QFont::DemiBold));
    button->setTitle(title);
    button->setCornerRadius(12);
    // The secondary button is white at about 6 % at rest (15 of 255) and about 12 % under the
    // pointer (31 of 255), so it takes its tone from the panel behind it.
    button->normalBackColor = primary ? appColor(AppStyle::Role::accent) : QColor(255, 255, 255, 15);
    button->hoverBackColor = primary ? appColor(AppStyle::Role::accentHover) : QColor(255, 255, 255, 31);
    // Puts the resting colour on the layer now, as the two colours above are just stored values.
    button->setLayerBackgroundColor(button->normalBackColor);
    button->setTitleColor(Qt::white);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The panel covers the whole window and supplies its visible shape. Both windows are translucent,
// so the area outside the 20 px corners stays clear.
LayerView* panel(QWidget* window, int width, int height) {
    auto* view = new LayerView(window);
    view->setGeometry(0, 0, width, height);
    view->setBackgroundColor(QColor(36, 37, 36));
    view->setBorder(1, QColor(255, 255, 255, qRound(0.15 * 255)));
    view->setCornerRadius(20);
    return view;
}

}  // namespace

AppUpdateWindowController::AppUpdateWindowController(const AppVersionInfo& info,
                                                     std::function<bool(const QString&)> openAddress,
                                                     std::function<void()> quit, QWidget* parent)
    : ZVNoTitleBarBaseWindow(parent),
      versionInfo(info),
      m_openAddress(std::move(openAddress)),
      m_quit(std::move(quit)) {
    setObjectName(QStringLiteral("AppUpdateWindowController"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMovableByWindowBackground(true);
    resize(kWidth, kHeight);
    contentView = panel(this, kWidth, kHeight);

    closeBtn = closeIconButton(contentView);
    // 420 - 20 - 24 = 376, which leaves a 20 px margin beside a button 24 px wide.
    closeBtn->move(kWidth - 20 - 24, 20);
    closeBtn->setToolTip(mainText(QStringLiteral("wlm_update_quit")));
    connect(closeBtn, &QPushButton::clicked, this, &AppUpdateWindowController::closeAction);

    titleLabel = styledLabel(mainText(QStringLiteral("wlm_update_content_title")), 20, QFont::DemiBold,
                             QStringLiteral("#ffffff"), contentView);
    titleLabel->setGeometry(30, 48, kWidth - 60, 30);
    versionLabel = styledLabel(mainText(QStringLiteral("wlm_update_version_title")).arg(info.app_version), 14,
                               QFont::Medium, QStringLiteral("rgba(255, 255, 255, 220)"), contentView);
    versionLabel->setGeometry(30, 88, kWidth - 60, 22);
    timeLabel = styledLabel(info.app_update_date, 13, QFont::Normal,
                            QStringLiteral("rgba(255, 255, 255, 115)"), contentView);
    timeLabel->setGeometry(30, 112, kWidth - 60, 20);
    updateInfoView = makeNotesView(info.formattedUpdateLog(), contentView);
    // The notes take what is left between the header and the button: 460 - 146 - 96 = 218 px,
    // ending at 364. The button starts at 460 - 30 - 44 = 386, so 22 px stay free between them.
    // Longer notes scroll.
    updateInfoView->setGeometry(26, 146, kWidth - 52, kHeight - 146 - 96);

    updateBtn = actionButton(mainText(QStringLiteral("wlm_update_immediately")), true, contentView);
    updateBtn->setGeometry(30, kHeight - 30 - 44, kWidth - 60, 44);
    connect(updateBtn, &QPushButton::clicked, this, &AppUpdateWindowController::updateAction);
}

void AppUpdateWindowController::runModal() {
    // Has to be set before show(), because a change of modality on a visible window takes effect
    // only once it is hidden and shown again. The call returns at once and runs no event loop of
    // its own.
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
}

void AppUpdateWindowController::updateAction() {
    // The opener's result is not looked at: the window stays up whether or not the browser opened,
    // and the button can be pressed again.
    if (m_openAddress) {
        m_openAddress(versionInfo.install_file_link);
    }
}

void AppUpdateWindowController::closeAction() {
    if (versionInfo.constraint) {
        // Set before m_quit, because quitting may close this window while the call is still
        // running; closeEvent must then accept the close and not ask to quit a second time.
        m_closingForQuit = true;
        if (m_quit) {
            m_quit();
        }
        return;
    }
    // Without the constraint this is an ordinary close, and the app keeps running.
    m_closingForQuit = true;
    close();
}

void AppUpdateWindowController::closeEvent(QCloseEvent* event) {
    // A mandatory update has no way around it: the window manager's close
    // quits the app as the close button does.
    if (versionInfo.constraint && !m_closingForQuit) {
        // The first close is refused and turned into a quit. closeAction sets the flag, so a close
        // event caused by that quit skips this branch and goes to the base class.
        event->ignore();
        closeAction();
        return;
    }
    ZVNoTitleBarBaseWindow::closeEvent(event);
}

void AppUpdateWindowController::keyPressEvent(QKeyEvent* event) {
    // Only Escape under a mandatory update is swallowed; other keys, and Escape for an update that
    // may be skipped, get the base window's handling.
    if (event->key() == Qt::Key_Escape && versionInfo.constraint) {
        // Escape does not slip past a mandatory update.
        event->accept();
        return;
    }
    ZVNoTitleBarBaseWindow::keyPressEvent(event);
}

SoftwareUpdateWindow::SoftwareUpdateWindow(const AppVersionInfo& info, const AppcastItem& item,
                                           const QString& installed,
                                           std::function<bool(const QString&)> openAddress, QWidget* parent)
    : ZVNoTitleBarBaseWindow(parent), release(item), m_openAddress(std::move(openAddress)) {
    (void)info;
    setObjectName(QStringLiteral("SoftwareUpdateWindow"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMovableByWindowBackground(true);
    // Local sizes for this window alone; the other window's constants belong to its class and give
    // it a height of 460.
    constexpr int kWidth = 420;
    constexpr int kHeight = 380;
    resize(kWidth, kHeight);
    LayerView* content = panel(this, kWidth, kHeight);
    auto* mark = new QLabel(content);
    mark->setPixmap(appImage(QStringLiteral("image_app_mark")));
    mark->setScaledContents(true);
    mark->setGeometry(30, 30, 48, 48);
    titleLabel = styledLabel(mainText(QStringLiteral("wlm_update_optional_title")).arg(item.version), 18,
                             QFont::DemiBold, QStringLiteral("#ffffff"), content);
    // The text column starts 14 px right of the 48 px mark (30 + 48 + 14 = 92) and is 420 - 122 =
    // 298 px wide, so it ends at 390, 30 px from the edge.
    titleLabel->setGeometry(92, 30, kWidth - 122, 26);
    installedLabel = styledLabel(mainText(QStringLiteral("wlm_update_optional_installed")).arg(installed), 13,
                                 QFont::Normal, QStringLiteral("rgba(255, 255, 255, 140)"), content);
    installedLabel->setGeometry(92, 58, kWidth - 122, 20);
    notesView = makeNotesView(item.notes, content);
    // 380 - 100 - 96 = 184 px, which ends the notes at 284, 22 px above the buttons at 306.
    notesView->setGeometry(26, 100, kWidth - 52, kHeight - 100 - 96);
    laterBtn = actionButton(mainText(QStringLiteral("wlm_update_later")), false, content);
    // Two equal buttons share the row: (420 - 72) / 2 = 174 px each. This one spans 30 to 204 and
    // the other 216 to 390, with 12 px between them and 30 px at either side. The 72 is the two
    // margins plus the gap.
    laterBtn->setGeometry(30, kHeight - 30 - 44, (kWidth - 72) / 2, 44);
    // Putting the update off just closes the window; nothing is recorded here.
    connect(laterBtn, &QPushButton::clicked, this, &QWidget::close);
    downloadBtn = actionButton(mainText(QStringLiteral("wlm_update_download")), true, content);
    downloadBtn->setGeometry(kWidth / 2 + 6, kHeight - 30 - 44, (kWidth - 72) / 2, 44);
    connect(downloadBtn, &QPushButton::clicked, this, &SoftwareUpdateWindow::downloadAction);
}

void SoftwareUpdateWindow::downloadAction() {
    // Closes only after the opener reports success. If it fails, or none was given, the window
    // stays so that the user can try again or choose later.
    if (m_openAddress && m_openAddress(release.downloadAddress)) {
        close();
    }
}

}  // namespace trimbly
