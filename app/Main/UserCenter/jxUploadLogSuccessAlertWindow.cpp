/*
 * Builds a fixed 320 by 250 dark panel telling the user that the logs arrived, with two buttons
 * side by side and a close icon. The constructor places the controls at fixed coordinates and
 * wires their clicks; there is no layout, so a later resize would move none of them. All three
 * buttons close the window, and the accent-coloured one then opens the contact page with the user
 * manager given at construction.
 */
#include "Main/UserCenter/jxUploadLogSuccessAlertWindow.h"

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/externalLink.h"
#include "Main/mainControls.h"
#include "Main/mainText.h"
#include "services/identity/commonTool.h"
#include "services/localisation/dqBundle.h"

#include <QApplication>

namespace trimbly {

// The user manager is kept by reference, so it must outlive the window.
JXUploadLogSuccessAlertWindow::JXUploadLogSuccessAlertWindow(ZVUserManager& users) : m_users(users) {
    setObjectName(QStringLiteral("JXUploadLogSuccessAlertWindow"));
    setMovableByWindowBackground(true);
    resize(320, 250);
    mainBackView = new LayerView(this);
    mainBackView->setGeometry(rect());
    mainBackView->setBackgroundColor(appColor(AppStyle::Role::panel));
    mainBackView->setCornerRadius(12);
    mainBackView->setBorder(1, appColor(AppStyle::Role::border));
    // The controls from here on are children of the panel: Qt deletes them with it, and their
    // positions count from its top left corner, which is also the window's.
    iconImageView = new QLabel(mainBackView);
    iconImageView->setGeometry((width() - 56) / 2, 28, 56, 56);
    iconImageView->setScaledContents(true);
    iconImageView->setPixmap(appImage(QStringLiteral("icon_logUpload_success")));
    titleLabel = new QLabel(DQBundle::text(QStringLiteral("trq_logUpload_successAlert_title")), mainBackView);
    titleLabel->setGeometry(20, 96, width() - 40, 24);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setFont(appFont(16, QFont::DemiBold));
    titleLabel->setStyleSheet(QStringLiteral("color: #ffffff;"));
    contentLabel =
        new QLabel(DQBundle::text(QStringLiteral("trq_logUpload_successAlert_content")), mainBackView);
    contentLabel->setGeometry(30, 126, width() - 60, 44);
    contentLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    contentLabel->setWordWrap(true);
    contentLabel->setFont(appFont(13, QFont::Normal));
    contentLabel->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 153);"));
    confirmButton = new DQHoverButton(mainBackView);
    // The two buttons mirror each other around the middle with a gap of 12: this one spans x 34 to
    // 154, the other 166 to 286, both at y 250 - 28 - 34 = 188.
    confirmButton->setGeometry(width() / 2 - 6 - 120, height() - 28 - 34, 120, 34);
    confirmButton->setFont(appFont(14, QFont::DemiBold));
    confirmButton->setTitle(DQBundle::text(QStringLiteral("trq_logUpload_successAlert_confirm")));
    confirmButton->setCornerRadius(8);
    confirmButton->normalBackColor = appColor(AppStyle::Role::control);
    confirmButton->hoverBackColor = appColor(AppStyle::Role::control, 0.7);
    confirmButton->setLayerBackgroundColor(confirmButton->normalBackColor);
    confirmButton->setTitleColor(Qt::white);
    connect(confirmButton, &QPushButton::clicked, this, &QWidget::close);

    tellUSButton = new DQHoverButton(mainBackView);
    tellUSButton->setGeometry(width() / 2 + 6, height() - 28 - 34, 120, 34);
    tellUSButton->setFont(appFont(14, QFont::DemiBold));
    tellUSButton->setTitle(mainText(QStringLiteral("trq_logupload_successAlert_tellUs")));
    tellUSButton->setCornerRadius(12);
    tellUSButton->normalBackColor = appColor(AppStyle::Role::accent);
    tellUSButton->hoverBackColor = appColor(AppStyle::Role::accentHover);
    tellUSButton->setLayerBackgroundColor(tellUSButton->normalBackColor);
    tellUSButton->setTitleColor(Qt::white);
    connect(tellUSButton, &QPushButton::clicked, this, &JXUploadLogSuccessAlertWindow::tellUSButtonClicked);

    closeButton = closeIconButton(mainBackView);
    closeButton->move(width() - 16 - 24, 16);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
}

// Closes first, so the notice is out of the way before the contact page is asked for.
void JXUploadLogSuccessAlertWindow::tellUSButtonClicked() {
    close();
    openContactPage(m_users);
}

// Showing a window that is already open does not bring it forward, so it is also raised above the
// others and asked to take the keyboard focus.
void JXUploadLogSuccessAlertWindow::showAlert() {
    show();
    raise();
    activateWindow();
}

}  // namespace trimbly
