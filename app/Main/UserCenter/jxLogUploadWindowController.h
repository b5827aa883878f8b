// The log upload dialog: switches the recording of the app's normal log on and
// off and sends the recorded lines to the log service, showing the outcome.
// The app makes one on first use and keeps it; closing only hides it. The log
// book itself (storage, upload, deletion of sent lines) is ZVMacLogManager's,
// handed to the constructor with the animation clock its loader and toast run
// on; the success notice is the dialog's own, made on first use and kept.
#pragma once

#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/zvNoTitleBarBaseWindow.h"
#include "services/logbook/zvMacLogManager.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class ZVUserManager;

namespace trimbly {

class AnimationClock;
class JXUploadLogSuccessAlertWindow;

class JXLogUploadWindowController : public QObject {
    Q_OBJECT
  public:
    JXLogUploadWindowController(ZVMacLogManager& logs, AnimationClock& clock, ZVUserManager& users,
                                QObject* parent = nullptr);
    ~JXLogUploadWindowController() override;

    // How the dialog reports progress and outcomes: the loading overlay, the
    // toast and the success notice. The loader is shown over `loadingSlot`,
    // the upload button's row, which the button leaves while an upload runs.
    // The defaults are the kit's loader, a small toast of the dialog's own
    // and its success notice; tests may route them elsewhere.
    struct Feedback {
        std::function<QWidget*(QWidget* over)> showLoading;
        std::function<void(QWidget* loading)> dismissLoading;
        std::function<void(const QString& text, QWidget* parent, double seconds)> showToast;
        std::function<void()> showSuccessAlert;
    };
    Feedback defaultFeedback();
    void setFeedback(Feedback feedback);
    // Starts the upload of a book; the completion runs on the main thread.
    using Uploader = std::function<void(ZVMacLogType, ZVMacLogManager::UploadCompletion)>;
    void setUploader(Uploader uploader);

    ZVNoTitleBarBaseWindow* window();
    // The notice shown after a successful upload (made on first use).
    JXUploadLogSuccessAlertWindow* successAlert();

    void openLogAction();
    void openButtonClicked();
    void uploadButtonClicked();
    void closeButtonClicked();

    void toggleRecording();
    void uploadLogs();
    void handleUploadResult(bool success, const QString& message, QWidget* loading);
    // The name of the switch image for a recording state.
    static QString switchImageName(bool recording);
    QString shownSwitchImage() const { return m_switchImage; }

    QPointer<LayerView> mainBackView;
    QPointer<QLabel> titleLabel;
    QPointer<LayerView> centerBackView;
    QPointer<QLabel> switchImageView;
    QPointer<DQHoverButton> switchButton;
    QPointer<DQHoverButton> uploadButton;
    QPointer<QWidget> loadingSlot;
    QPointer<QLabel> contentLabel;
    QPointer<DQHoverButton> closeButton;
    qreal uploadButtonWidth = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void windowDidLoad();
    void applyStyle();
    void showSwitchImage(const QString& name);
    QWidget* beginLoading();
    void endLoading(QWidget* loading);

    ZVMacLogManager& m_logs;
    QPointer<AnimationClock> m_clock;
    ZVUserManager& m_users;
    std::unique_ptr<ZVNoTitleBarBaseWindow> m_window;
    std::unique_ptr<JXUploadLogSuccessAlertWindow> m_successAlert;
    Feedback m_feedback;
    Uploader m_uploader;
    QString m_switchImage;
};

}  // namespace trimbly
