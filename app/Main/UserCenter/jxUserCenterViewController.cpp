/*
 * Fills a 290 by 370 panel with the member's avatar and name, a log upload row and a sign-out
 * button. Construction leaves a placeholder picture and an empty name; reloadUserInfo then fills
 * both from the user manager. Nothing here listens for account changes, so the owner has to call
 * it again when the member's data changes. The clicks only run functions supplied by the owner,
 * and each of these may be empty.
 */
#include "Main/UserCenter/jxUserCenterViewController.h"

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Main/mainText.h"
#include "services/account/zvUserManager.h"

namespace trimbly {

// An expand record with an empty nickname counts as having none, so the member name is used. With
// no member record either, the result is an empty string.
QString memberDisplayName(const ZVUserManager& users) {
    const auto& expand = users.userExpandInfo();
    if (expand && !expand->nickname.isEmpty()) {
        return expand->nickname;
    }
    return users.userInfo() ? users.userInfo()->member_name : QString();
}

JXUserCenterViewController::JXUserCenterViewController(ZVUserManager& users, ImageDownloader* avatars,
                                                       std::function<void()> openLogUpload,
                                                       std::function<void()> signOut, QWidget* parent)
    : LayerView(parent),
      m_users(users),
      m_avatars(avatars),
      m_openLogUpload(std::move(openLogUpload)),
      m_signOut(std::move(signOut)) {
    setObjectName(QStringLiteral("JXUserCenterViewController"));
    setGeometry(0, 0, kWidth, kHeight);
    setupUI();
}

void JXUserCenterViewController::setupUI() {
    setBackgroundColor(QColor(30, 32, 31));
    setCornerRadius(16);
    setBorder(1, whiteAlpha(15));

    avatorImageView = new AvatarView(m_avatars, this);
    avatorImageView->setGeometry((kWidth - 80) / 2, 40, 80, 80);
    avatorImageView->setPixmap(appImage(QStringLiteral("image_avator_default")));

    nickNameLabel = new QLabel(this);
    nickNameLabel->setGeometry(20, 134, kWidth - 40, 26);
    nickNameLabel->setAlignment(Qt::AlignCenter);
    nickNameLabel->setFont(appFont(18, QFont::DemiBold));
    nickNameLabel->setStyleSheet(QStringLiteral("color: #ffffff; background: transparent;"));

    uploadLogView = new ZVCustomHoverView(this);
    uploadLogView->setGeometry(16, 190, kWidth - 32, 48);
    uploadLogView->setCornerRadius(8);
    uploadLogView->setCursor(Qt::PointingHandCursor);
    uploadLogLabel =
        new QLabel(mainText(QStringLiteral("trq_userCenter_cell_uoloadLog_title")), uploadLogView);
    // The width leaves 16 free on both sides inside the row: the row is 290 - 32 = 258 wide and
    // the label 290 - 64 = 226.
    uploadLogLabel->setGeometry(16, 0, kWidth - 64, 48);
    uploadLogLabel->setFont(appFont(14, QFont::Normal));
    uploadLogLabel->setStyleSheet(
        QStringLiteral("color: rgba(255, 255, 255, 220); background: transparent;"));
    // The label covers most of the row, so it lets the mouse through and the row itself receives
    // the clicks made on the text.
    uploadLogLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The hover callback is a plain function, not a Qt connection, so nothing disconnects it when
    // this view is destroyed. The guarded pointer makes a late call do nothing.
    QPointer<JXUserCenterViewController> self(this);
    uploadLogView->hoverStateCallback = [self](bool hover) {
        if (self && self->uploadLogView) {
            self->uploadLogView->setBackgroundColor(hover ? whiteAlpha(5) : QColor(Qt::transparent));
        }
    };
    connect(uploadLogView, &ZVCustomHoverView::clicked, this, &JXUserCenterViewController::logViewClicked);

    logoutButton = new DQHoverButton(this);
    logoutButton->setGeometry(16, kHeight - 24 - 44, kWidth - 32, 44);
    logoutButton->setFont(appFont(14, QFont::DemiBold));
    logoutButton->setTitle(mainText(QStringLiteral("trq_userCenter_logoutButton_title")));
    logoutButton->setCornerRadius(10);
    logoutButton->normalBackColor = QColor(36, 36, 36);
    logoutButton->hoverBackColor = QColor(36, 36, 36, qRound(0.6 * 255));
    logoutButton->setLayerBackgroundColor(logoutButton->normalBackColor);
    logoutButton->setTitleColor(Qt::white);
    connect(logoutButton, &QPushButton::clicked, this, &JXUserCenterViewController::logoutButtonClicked);
}

void JXUserCenterViewController::reloadUserInfo() {
    if (!m_users.isSignedIn()) {
        return;
    }
    const auto& expand = m_users.userExpandInfo();
    // Without an expand record the address is empty, and the placeholder is passed along in both
    // cases.
    avatorImageView->load(expand ? expand->icon_url : QString(),
                          appImage(QStringLiteral("image_avator_default")));
    nickNameLabel->setText(memberDisplayName(m_users));
}

void JXUserCenterViewController::logViewClicked() {
    if (m_openLogUpload) {
        m_openLogUpload();
    }
}

// Signs out before the popover is asked to close. The close request is made even when no sign-out
// function was given.
void JXUserCenterViewController::logoutButtonClicked() {
    if (m_signOut) {
        m_signOut();
    }
    if (closeActionBlock) {
        closeActionBlock();
    }
}

}  // namespace trimbly
