// The app's one general alert: an optional icon and title, a content text and
// up to two buttons (a neutral cancel button and a coloured highlight button),
// each with an optional action that runs after the alert has closed. Modal
// alerts run their own event loop, which only their own window's closing ends:
// closing any other window (another alert, a page) leaves them running.
// Non-modal alerts are kept alive by customerAlertWindows() until a button
// closes them. Texts come in already localised. A button shows only with a
// title; Escape closes the alert without running an action.
#pragma once

#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/modalLoop.h"
#include "Common/zvNoTitleBarBaseWindow.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

namespace trimbly {

class JXCommonAlertWindowController : public QObject {
    Q_OBJECT
  public:
    using Action = std::function<void()>;

    // The window's width, and the width the content text is laid out in.
    static constexpr int kWindowWidth = 350;
    static constexpr int kContentWidth = 270;
    static constexpr int kButtonHeight = 36;
    // The highlight button's offset from the centre when both buttons show.
    static constexpr int kDefaultHighlightLeading = 6;

    // Text form: no icon, no title. Answers the alert while it is open (none
    // for a modal one, which has closed when the call returns).
    static JXCommonAlertWindowController* showAlert(const std::optional<QString>& content,
                                                    const std::optional<QString>& cancelTitle,
                                                    const std::optional<QString>& highlightTitle,
                                                    bool isModal, Action cancel = {}, Action highlight = {});
    // Icon form: an absent icon name means "icon_commonAlert_tips".
    static JXCommonAlertWindowController* showAlert(const std::optional<QString>& icon,
                                                    const std::optional<QString>& title,
                                                    const std::optional<QString>& content,
                                                    const std::optional<QString>& cancelTitle,
                                                    const std::optional<QString>& highlightTitle,
                                                    bool isModal, Action cancel = {}, Action highlight = {});

    // The non-modal alerts that are open.
    static QList<JXCommonAlertWindowController*>& customerAlertWindows();

    JXCommonAlertWindowController();
    ~JXCommonAlertWindowController() override;

    // The window, built (and styled by windowDidLoad) on first use.
    ZVNoTitleBarBaseWindow* window();
    void configure(const std::optional<QString>& icon, const std::optional<QString>& title,
                   const std::optional<QString>& content, const std::optional<QString>& cancelTitle,
                   const std::optional<QString>& highlightTitle);
    void applyStyle();

    // Shows the window and runs its own loop until the window closes.
    void runModal();
    bool isRunningModal() const { return m_modalLoop.isRunning(); }

    void highlightButtonClicked();
    void cancelButtonClicked();

    // The text height of the content: the text in the system font of size
    // 16, medium, laid out 270 wide, plus 1.
    static qreal textHeight(const QString& text);
    // The width of a button title in the system font of size 14, semibold.
    static qreal titleWidth(const QString& text);
    static QFont contentFont();
    static QFont buttonFont();

    // Outlets.
    QPointer<QLabel> iconImageView;
    QPointer<LayerView> mainBackView;
    QPointer<QLabel> titleLabel;
    QPointer<QLabel> contentLabel;
    QPointer<DQHoverButton> highlightButton;
    QPointer<DQHoverButton> cancelButton;
    // Layout values.
    qreal hightLightButtoLeading = kDefaultHighlightLeading;
    qreal hightLightButtonWidth = 100;
    qreal cancelButtonWidth = 100;
    qreal contentLabelTop = 40;

    Action cancelButtonBlock;
    Action highlightButtonBlock;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void windowDidLoad();
    void windowWillClose();
    void layoutViews();
    void buttonClicked(const Action& action);

    std::unique_ptr<ZVNoTitleBarBaseWindow> m_window;
    ModalLoop m_modalLoop;
    qreal m_contentHeight = 0;
};

}  // namespace trimbly
