// The notice shown after the logs were uploaded: one window of the log upload
// dialog's, made on first use, closed by its button (it stays for the next
// time). Its "tell us" button opens the contact page for the member.
#pragma once

#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/zvNoTitleBarBaseWindow.h"

#include <QLabel>
#include <QPointer>

class ZVUserManager;

namespace trimbly {

class JXUploadLogSuccessAlertWindow : public ZVNoTitleBarBaseWindow {
    Q_OBJECT
  public:
    explicit JXUploadLogSuccessAlertWindow(ZVUserManager& users);
    void showAlert();

    QPointer<LayerView> mainBackView;
    QPointer<QLabel> iconImageView;
    QPointer<QLabel> titleLabel;
    QPointer<QLabel> contentLabel;
    QPointer<DQHoverButton> confirmButton;
    QPointer<DQHoverButton> closeButton;
    // Closes the window and opens the contact page.
    QPointer<DQHoverButton> tellUSButton;

    void tellUSButtonClicked();

  private:
    ZVUserManager& m_users;
};

}  // namespace trimbly
