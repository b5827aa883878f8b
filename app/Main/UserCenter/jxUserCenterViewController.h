// The account popover's content: the signed-in member's avatar and name, the
// row that opens the log upload window and the sign-out button.
#pragma once

#include <QLabel>
#include <QPointer>
#include <functional>

#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/zvCustomHoverView.h"
#include "Main/avatarView.h"

class ZVUserManager;

class ImageDownloader;

namespace trimbly {

class JXUserCenterViewController : public LayerView {
    Q_OBJECT
  public:
    static constexpr int kWidth = 290;
    static constexpr int kHeight = 370;

    // openLogUpload shows the log upload window; signOut signs the member out.
    // The avatar comes through `avatars` (none: the placeholder).
    JXUserCenterViewController(ZVUserManager& users, ImageDownloader* avatars,
                               std::function<void()> openLogUpload, std::function<void()> signOut,
                               QWidget* parent = nullptr);

    // Fills avatar and name while signed in; otherwise leaves them as they are.
    void reloadUserInfo();
    void logViewClicked();
    void logoutButtonClicked();

    // Asks the owner to close the popover.
    std::function<void()> closeActionBlock;

    QPointer<AvatarView> avatorImageView;
    QPointer<QLabel> nickNameLabel;
    QPointer<DQHoverButton> logoutButton;
    QPointer<ZVCustomHoverView> uploadLogView;
    QPointer<QLabel> uploadLogLabel;

  private:
    void setupUI();

    ZVUserManager& m_users;
    ImageDownloader* m_avatars;
    std::function<void()> m_openLogUpload;
    std::function<void()> m_signOut;
};

// The name a member is shown by: the nickname when there is one, else the
// member name.
QString memberDisplayName(const ZVUserManager& users);

}  // namespace trimbly
