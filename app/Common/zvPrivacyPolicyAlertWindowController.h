// The privacy notice shown before the first acceleration: a short text on how
// network data is treated, with links to the user agreement and the privacy
// agreement, an agree and a disagree button. Agreeing stores
// "kIsAgreePrivacyPolicy" = true, closes the notice and runs agreeBlock;
// disagreeing ends the app at once, storing nothing. Shown modally, it runs
// its own loop, which only its own window's closing ends.
#pragma once

#include "Common/attrComponent.h"
#include "Common/dqHoverButton.h"
#include "Common/layerView.h"
#include "Common/modalLoop.h"
#include "Common/zvNoTitleBarBaseWindow.h"

#include <QObject>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <functional>
#include <memory>

class AppSettings;

namespace trimbly {

class ZVPrivacyPolicyAlertWindowController : public QObject {
    Q_OBJECT
  public:
    static constexpr int kWindowWidth = 440;
    static constexpr int kWindowHeight = 440;

    // The agreement is stored in `settings`, which also name the pages.
    explicit ZVPrivacyPolicyAlertWindowController(AppSettings& settings);
    ~ZVPrivacyPolicyAlertWindowController() override;

    // The setting the agreement is kept under.
    static const QString kAgreeKey;
    // The agreement pages: the setting "kWebPageBaseAddress" (the API base
    // address when unset) with the pages' paths.
    static QUrl userAgreementAddress(const AppSettings& settings);
    static QUrl privacyAgreementAddress(const AppSettings& settings);
    // The notice as the text view shows it.
    static AttributedString noticeText(const AppSettings& settings);
    static Attributes linkAttributes();

    ZVNoTitleBarBaseWindow* window();
    // Shows the notice and returns once its window has closed.
    void runModal();

    void agreeButtonClicked();
    void disagreeButtonClicked();
    // The process exit of disagreeing (tests may replace it).
    static void setExitFunction(std::function<void(int)> exit);

    std::function<void()> agreeBlock;
    QPointer<DQHoverButton> agreeButton;
    QPointer<DQHoverButton> disagreeButton;
    QPointer<LayerView> contentBackView;
    QTextBrowser* contentTextView = nullptr;  // owned by the window

  private:
    void windowDidLoad();
    void windowWillClose();
    void applyStyle();
    void loadContent();

    AppSettings& m_settings;
    std::unique_ptr<ZVNoTitleBarBaseWindow> m_window;
    QPointer<LayerView> m_contentView;
    ModalLoop m_modalLoop;
};

}  // namespace trimbly
