/*
 * Runs a dialog that is built on the first call of window() and reused afterwards. The switch
 * image and the switch title both end in toggleRecording, which flips the flag in the log manager
 * and picks the image from the result. The upload button leads to uploadLogs, which swaps the
 * button for a loader, hands the normal book to the uploader and returns; the answer arrives later
 * on the main thread in handleUploadResult. Progress and outcome go through the Feedback
 * functions, and the late callbacks hold QPointers to test whether the dialog still exists.
 */
#include "Main/UserCenter/jxLogUploadWindowController.h"

#include "Common/animationClock.h"
#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/zvLoadingMsgView.h"
#include "Main/UserCenter/jxUploadLogSuccessAlertWindow.h"
#include "services/localisation/dqBundle.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <cmath>

namespace trimbly {

namespace {

QString text(const char* key) {
    return DQBundle::text(QString::fromLatin1(key));
}

// The loader and toast the dialog draws when nothing else is wired.
QWidget* showDefaultLoading(AnimationClock* clock, QWidget* over) {
    // Null is a valid result: endLoading passes it on to the dismiss function, which accepts it.
    if (!over || !clock) {
        return nullptr;
    }
    return ZVLoadingMsgView::show(*clock, QString(), over);
}

// Takes back whatever showLoading returned. The kit's overlay leaves through its own dismiss;
// another widget is hidden at once and deleted from the event loop. A null pointer fails both
// tests, so a loader that was not created or has already died needs no check by the caller.
void dismissDefaultLoading(QWidget* loading) {
    if (auto* overlay = qobject_cast<ZVLoadingMsgView*>(loading)) {
        overlay->dismiss();
    } else if (loading) {
        loading->hide();
        loading->deleteLater();
    }
}

void showDefaultToast(AnimationClock* clock, const QString& message, QWidget* parent, double seconds) {
    if (!clock) {
        return;
    }
    // The active window stands in when the dialog has no window. It is null when no window of the
    // application has the focus, and then the message is dropped.
    if (!parent) {
        parent = QApplication::activeWindow();
    }
    if (!parent) {
        return;
    }
    auto* toast = new LayerView(parent);
    toast->setObjectName(QStringLiteral("logUploadToast"));
    // Opaque, so the dialog's own text never shows through the message.
    toast->setBackgroundColor(QColor(Qt::black));
    toast->setBorder(1, appColor(AppStyle::Role::border));
    toast->setCornerRadius(8);
    auto* label = new QLabel(message, toast);
    label->setFont(appFont(13, QFont::Normal));
    label->setStyleSheet(QStringLiteral("color: #ffffff;"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // A few points of slack: the advance is rounded, and a label one point
    // short of its text would wrap a short message onto two lines.
    const int width =
        qMin(parent->width() - 40, QFontMetrics(label->font()).horizontalAdvance(message) + 32 + 4);
    // For a parent 400 wide and a message 100 wide, the toast is min(360, 136) = 136 and the label
    // 104. A message 500 wide hits the cap: the toast is 360 and the text wraps within 328.
    label->setFixedWidth(width - 32);
    // The height depends on the font, the word wrap and the width set above, so it is asked for
    // last. With a text height of 16 the toast is 36 high, and in a parent 268 high it starts at
    // 268 - 24 - 36 = 208. The lower bound of 0 keeps the first lines visible when the text is
    // taller than the parent.
    const int height = label->heightForWidth(width - 32) + 20;
    // Low in the window, over the button row: the message answers the button,
    // and the dialog's explanation above stays readable.
    toast->setGeometry((parent->width() - width) / 2, std::max(0, parent->height() - 24 - height), width,
                       height);
    label->setGeometry(16, 10, width - 32, height - 20);
    toast->show();
    toast->raise();
    // The parent owns the toast and may delete it before the time is up, so the timer's function
    // holds a guarded pointer.
    QPointer<LayerView> alive = toast;
    clock->after(qRound(seconds * 1000), toast, [alive] {
        if (alive) {
            alive->deleteLater();
        }
    });
}

}  // namespace

// Only the functions are set up here; no widget exists until window() is called. The default
// uploader keeps a reference to the log manager, which therefore has to outlive this object.
JXLogUploadWindowController::JXLogUploadWindowController(ZVMacLogManager& logs, AnimationClock& clock,
                                                         ZVUserManager& users, QObject* parent)
    : QObject(parent),
      m_logs(logs),
      m_clock(&clock),
      m_users(users),
      m_uploader([&logs](ZVMacLogType type, ZVMacLogManager::UploadCompletion done) {
          logs.uploadLogs(type, std::move(done));
      }) {
    m_feedback = defaultFeedback();
}

// Defined here because the header only forward declares the success notice, and its unique_ptr
// needs the complete type to delete it.
JXLogUploadWindowController::~JXLogUploadWindowController() = default;

// The functions returned hold the clock and the dialog weakly, so a copy kept elsewhere does
// nothing once the object it needs is gone. Dismissing a loader needs neither and works on its
// own.
JXLogUploadWindowController::Feedback JXLogUploadWindowController::defaultFeedback() {
    Feedback feedback;
    QPointer<AnimationClock> clock = m_clock;
    feedback.showLoading = [clock](QWidget* over) { return showDefaultLoading(clock, over); };
    feedback.dismissLoading = dismissDefaultLoading;
    feedback.showToast = [clock](const QString& text, QWidget* parent, double seconds) {
        showDefaultToast(clock, text, parent, seconds);
    };
    QPointer<JXLogUploadWindowController> self(this);
    // The notice is looked up when the function runs, not when it is made, so its window is not
    // built before the first successful upload.
    feedback.showSuccessAlert = [self] {
        if (self) {
            self->successAlert()->showAlert();
        }
    };
    return feedback;
}

JXUploadLogSuccessAlertWindow* JXLogUploadWindowController::successAlert() {
    if (!m_successAlert) {
        m_successAlert = std::make_unique<JXUploadLogSuccessAlertWindow>(m_users);
    }
    return m_successAlert.get();
}

// Replaces the whole set at once. The members are called without a test for empty, so a caller
// that wants to change one should start from defaultFeedback() and overwrite that one. An upload
// already running reports through the set in place when its result arrives.
void JXLogUploadWindowController::setFeedback(Feedback feedback) {
    m_feedback = std::move(feedback);
}

void JXLogUploadWindowController::setUploader(Uploader uploader) {
    m_uploader = std::move(uploader);
}

QString JXLogUploadWindowController::switchImageName(bool recording) {
    return recording ? QStringLiteral("image_logUpload_windos_open_selected")
                     : QStringLiteral("image_logUpload_windos_open_normal");
}

// Builds the window once and returns the same one afterwards, so the widgets and the switch image
// keep their state between openings. The window still has to be shown by the caller.
ZVNoTitleBarBaseWindow* JXLogUploadWindowController::window() {
    if (m_window) {
        return m_window.get();
    }
    // The layout: the title and the close button on top, the recording switch
    // and its explanation in the centre panel, the upload button below.
    constexpr int kWidth = 400, kHeight = 268;
    m_window = std::make_unique<ZVNoTitleBarBaseWindow>();
    m_window->setObjectName(QStringLiteral("JXLogUploadWindowController"));
    m_window->resize(kWidth, kHeight);
    mainBackView = new LayerView(m_window.get());
    mainBackView->setGeometry(0, 0, kWidth, kHeight);
    titleLabel = new QLabel(mainBackView);
    titleLabel->setGeometry(24, 20, kWidth - 80, 24);
    titleLabel->setFont(appFont(16, QFont::DemiBold));
    closeButton = new DQHoverButton(mainBackView);
    closeButton->setGeometry(kWidth - 24 - 16, 24, 16, 16);
    centerBackView = new LayerView(mainBackView);
    centerBackView->setGeometry(24, 60, kWidth - 48, 124);
    switchImageView = new QLabel(centerBackView);
    switchImageView->setGeometry(16, 16, 40, 22);
    switchImageView->setCursor(Qt::PointingHandCursor);
    switchButton = new DQHoverButton(centerBackView);
    // The title starts 8 after the image, which ends at 16 + 40 = 56, and its width of 352 - 80 =
    // 272 leaves 16 free on the right.
    switchButton->setGeometry(64, 12, centerBackView->width() - 80, 30);
    switchButton->setFont(appFont(14, QFont::Medium));
    switchButton->setTitleAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    contentLabel = new QLabel(centerBackView);
    contentLabel->setGeometry(16, 50, centerBackView->width() - 32, 64);
    contentLabel->setWordWrap(true);
    contentLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    contentLabel->setFont(appFont(12, QFont::Normal));
    loadingSlot = new QWidget(mainBackView);
    loadingSlot->setObjectName(QStringLiteral("logUploadLoadingSlot"));
    loadingSlot->hide();
    uploadButton = new DQHoverButton(mainBackView);
    uploadButton->setFont(appFont(13, QFont::Normal));
    connect(closeButton, &QPushButton::clicked, this, &JXLogUploadWindowController::closeButtonClicked);
    connect(switchButton, &QPushButton::clicked, this, &JXLogUploadWindowController::openButtonClicked);
    connect(uploadButton, &QPushButton::clicked, this, &JXLogUploadWindowController::uploadButtonClicked);
    // Recording is off at launch; the layout shows the off image.
    showSwitchImage(switchImageName(false));
    // Runs last, since applyStyle uses the window and the widgets created above without checking
    // them.
    windowDidLoad();
    return m_window.get();
}

void JXLogUploadWindowController::windowDidLoad() {
    applyStyle();
}

void JXLogUploadWindowController::applyStyle() {
    m_window->setMovableByWindowBackground(true);
    // Lets what lies behind the window show outside the panel's rounded corners.
    m_window->setAttribute(Qt::WA_TranslucentBackground);
    mainBackView->setBackgroundColor(appColor(AppStyle::Role::panel));
    mainBackView->setCornerRadius(12);
    mainBackView->setBorder(1, appColor(AppStyle::Role::border));
    centerBackView->setBackgroundColor(appColor(AppStyle::Role::panelRaised));
    centerBackView->setCornerRadius(8);

    // With both back colours transparent, the pointer changes only the colour of the title.
    switchButton->normalBackColor = Qt::transparent;
    switchButton->hoverBackColor = Qt::transparent;
    switchButton->setLayerBackgroundColor(Qt::transparent);
    switchButton->normalTitleColor = QColor(Qt::white);
    switchButton->hoverTitleColor = whiteAlpha(80);
    switchButton->setTitle(text("trq_logUpload_window_switch_title"));
    switchButton->setTitleColor(Qt::white);

    uploadButton->setCornerRadius(6);
    uploadButton->setLayerBackgroundColor(whiteAlpha(5));
    uploadButton->normalBackColor = whiteAlpha(5);
    uploadButton->hoverBackColor = whiteAlpha(10);
    const QString uploadTitle = text("trq_logUpload_window_upload_title");
    uploadButton->setTitle(uploadTitle);
    uploadButton->setTitleColor(Qt::white);
    // Measured from the translated title, in the font the button uses, plus 10 on each side. A
    // title 52.3 wide gives 53 + 20 = 73, and the button then starts at (400 - 73) / 2 = 163.5,
    // rounded to 164.
    uploadButtonWidth =
        std::ceil(QFontMetricsF(appFont(13, QFont::Normal)).horizontalAdvance(uploadTitle)) + 20;
    uploadButton->setGeometry(qRound((m_window->width() - uploadButtonWidth) / 2),
                              m_window->height() - 24 - 36, qRound(uploadButtonWidth), 36);
    // The loader takes the button's row while an upload runs, below the
    // centre panel, so it never lies over a text.
    loadingSlot->setGeometry(24, uploadButton->y(), m_window->width() - 48, uploadButton->height());

    titleLabel->setText(text("trq_logUpload_window_title"));
    titleLabel->setStyleSheet(QStringLiteral("color: #ffffff;"));
    contentLabel->setText(text("trq_logUpload_window_content"));
    contentLabel->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 128);"));

    closeButton->normalImage = appImage(QStringLiteral("icon_common_close_normal"));
    closeButton->hoverImage = appImage(QStringLiteral("icon_common_close_hover"));
    closeButton->setImage(*closeButton->normalImage);
    closeButton->setLayerBackgroundColor(Qt::transparent);

    // The click recogniser on the switch image.
    switchImageView->installEventFilter(this);
}

bool JXLogUploadWindowController::eventFilter(QObject* watched, QEvent* event) {
    // The event's type first: while the switch image is being destroyed its
    // last events still come here, and its guarded pointer must not be read
    // as a label then.
    if (event->type() == QEvent::MouseButtonRelease && watched == switchImageView &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // A plain label has no clicked signal, so the release of the left button counts as the
        // click. Returning true ends the event here; other events go on to the base class.
        openLogAction();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// The name is kept even without a label to draw it, so shownSwitchImage() reports the last state
// asked for.
void JXLogUploadWindowController::showSwitchImage(const QString& name) {
    m_switchImage = name;
    if (switchImageView) {
        switchImageView->setPixmap(appImage(name));
    }
}

void JXLogUploadWindowController::openLogAction() {
    toggleRecording();
}

void JXLogUploadWindowController::openButtonClicked() {
    toggleRecording();
}

void JXLogUploadWindowController::uploadButtonClicked() {
    uploadLogs();
}

void JXLogUploadWindowController::closeButtonClicked() {
    window()->close();
}

// The image follows the value read back from the manager, not the one requested, so it shows the
// state the manager really holds.
void JXLogUploadWindowController::toggleRecording() {
    m_logs.setRecordingLog(!m_logs.recordingLog());
    showSwitchImage(switchImageName(m_logs.recordingLog()));
}

// Needs a window that is already built. The loader returned may be null; the caller hands it to
// endLoading, which undoes these steps.
QWidget* JXLogUploadWindowController::beginLoading() {
    // The button gives its place to the loader: no second upload can start,
    // and the loader has a clear row of its own.
    uploadButton->hide();
    loadingSlot->show();
    loadingSlot->raise();
    return m_feedback.showLoading(loadingSlot);
}

void JXLogUploadWindowController::endLoading(QWidget* loading) {
    m_feedback.dismissLoading(loading);
    loadingSlot->hide();
    uploadButton->show();
}

// Each call that starts the loader has to reach endLoading once, either here when there is nothing
// to send or through handleUploadResult; otherwise the upload button stays hidden.
void JXLogUploadWindowController::uploadLogs() {
    QWidget* loading = beginLoading();
    // The loader is a child of the slot and can die with the window during the upload, so the
    // completion keeps a guarded pointer to it.
    QPointer<QWidget> loadingView = loading;
    QPointer<JXLogUploadWindowController> owner = this;
    QPointer<AnimationClock> clock = m_clock;
    ZVMacLogManager& logs = m_logs;
    if (!logs.readLogs(ZVMacLogType::normal)) {
        endLoading(loading);
        QWidget* parent = owner && owner->m_window ? owner->m_window.get() : QApplication::activeWindow();
        m_feedback.showToast(text("trq_logUpload_log_noLog"), parent, 2);
    } else {
        // The completion may run on another thread, so it only queues the work. The message is a
        // reference there and is copied into the queued function, which runs after the completion
        // has returned.
        m_uploader(ZVMacLogType::normal, [owner, loadingView, clock](bool success, const QString& message) {
            // The result is handled on the main thread.
            QMetaObject::invokeMethod(
                qApp,
                [owner, loadingView, clock, success, message] {
                    // Tested inside the queued function, on the main thread, because the dialog
                    // could still be destroyed between the completion and this moment.
                    if (owner) {
                        owner->handleUploadResult(success, message, loadingView);
                        return;
                    }
                    // The dialog is gone: only the feedback that needs no dialog.
                    dismissDefaultLoading(loadingView);
                    if (!success) {
                        showDefaultToast(clock, message, QApplication::activeWindow(), 2);
                    }
                },
                Qt::QueuedConnection);
        });
    }
    // The vpn book goes along, with no feedback.
    if (logs.readLogs(ZVMacLogType::vpn)) {
        m_uploader(ZVMacLogType::vpn, [](bool, const QString&) {});
    }
}

// The loader goes first in both cases, so the button is back before the outcome is shown. Success
// also switches recording off; a failure leaves it as it was, and the user can press upload again.
void JXLogUploadWindowController::handleUploadResult(bool success, const QString& message, QWidget* loading) {
    endLoading(loading);
    if (success) {
        m_logs.setRecordingLog(false);
        showSwitchImage(switchImageName(false));
        m_feedback.showSuccessAlert();
    } else {
        m_feedback.showToast(message, m_window ? m_window.get() : QApplication::activeWindow(), 2);
    }
}

}  // namespace trimbly
