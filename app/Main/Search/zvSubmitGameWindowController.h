// The one window in which a signed-in member names a game the catalogue
// lacks; the name goes to the report service as a "game_apply" event.
// Closing only hides it; each opening empties the form.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "Main/GameList/catalogueActions.h"

class QLabel;
class QPushButton;
class ZVLoadingMsgView;
namespace trimbly {
class DQFocusAwareTextField;
}

class ZVSubmitGameViewController : public QWidget {
    Q_OBJECT
  public:
    // The name goes to actions.reports; the loader and the toasts are the kit's.
    explicit ZVSubmitGameViewController(CatalogueActions actions, QWidget* parent = nullptr);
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
    void toast(const QString& text, QWidget* parent = nullptr);

    CatalogueActions m_actions;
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
    // Made once by its owner (the search results' host) and kept.
    explicit ZVSubmitGameWindowController(CatalogueActions actions);

    // Shows the form (emptied) when a member is signed in (actions.isSignedIn);
    // else the sign-in window (actions.showLogin).
    void showSubmitWindow();

    ZVSubmitGameViewController* submitVC() const { return m_form; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    CatalogueActions m_actions;
    ZVSubmitGameViewController* m_form = nullptr;
    QPoint m_dragFrom;
};
