// The one window in which a signed-in member names a game the catalogue
// lacks; the name goes to the report service as a "game_apply" event.
// Closing only hides it; each opening empties the form.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class ZVLoadingMsgView;
namespace trimbly {
class DQFocusAwareTextField;
}

class ZVSubmitGameViewController : public QWidget {
    Q_OBJECT
  public:
    explicit ZVSubmitGameViewController(QWidget* parent = nullptr);
    ~ZVSubmitGameViewController() override;

    trimbly::DQFocusAwareTextField* inputTextField() const { return m_input; }
    QPushButton* submitButton() const { return m_submit; }
    QPushButton* closeButton() const { return m_close; }
    bool isFrameShown() const { return m_focused; }
    bool isSubmitting() const;

    // Empties the name and disables the button.
    void reset();
    void submitGame();
    void closeForm();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QLabel* m_title = nullptr;
    QPushButton* m_close = nullptr;
    trimbly::DQFocusAwareTextField* m_input = nullptr;
    QPushButton* m_submit = nullptr;
    QPointer<ZVLoadingMsgView> m_loading;
    bool m_focused = false;
};

class ZVSubmitGameWindowController : public QWidget {
    Q_OBJECT
  public:
    static ZVSubmitGameWindowController& shared();

    // Shows the form (emptied) when a member is signed in; else the sign-in
    // window. The main window sets both checks.
    void showSubmitWindow();
    std::function<bool()> isSignedIn;
    std::function<void()> showLogin;

    ZVSubmitGameViewController* submitVC() const { return m_form; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    ZVSubmitGameWindowController();
    ZVSubmitGameViewController* m_form = nullptr;
    QPoint m_dragFrom;
};
