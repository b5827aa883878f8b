// The notice shown after the logs were uploaded: one shared window, made on
// first use, closed by its button (the shared window stays for the next time).
#pragma once

#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/zvNoTitleBarBaseWindow.h"

#include <QLabel>
#include <QPointer>

namespace trimbly {

class JXUploadLogSuccessAlertWindow : public ZVNoTitleBarBaseWindow {
    Q_OBJECT
  public:
    static JXUploadLogSuccessAlertWindow* shared();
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
    JXUploadLogSuccessAlertWindow();
};

}  // namespace trimbly
