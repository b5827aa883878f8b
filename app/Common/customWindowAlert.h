// A dark, rounded alert window with an optional icon title, a subtitle, an
// optional close button and a row of styled action buttons, run modally.
//
// Each alert runs its own modal loop: pressing one of its buttons, its close
// button or closing its window ends that loop and no other, so alerts shown
// from inside another alert's session each end their own.
#pragma once

#include <QColor>
#include <QEventLoop>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace trimbly {
class DQHoverButton;
}
class QHBoxLayout;
class QLabel;

class CustomWindowAlert : public QWidget {
    Q_OBJECT
  public:
    struct TitleStyle {
        enum Kind { iconTitle, text, hidden };
        Kind kind = hidden;
        QString imageName;
        QString title;
        static TitleStyle makeIconTitle(const QString& image, const QString& title) {
            return {iconTitle, image, title};
        }
        static TitleStyle makeText(const QString& title) { return {text, {}, title}; }
        static TitleStyle makeHidden() { return {}; }
    };

    struct ActionBtnStyle {
        enum Kind { confirm, normal, custom };
        Kind kind = normal;
        QString title;
        QColor backgroundColor;
        QColor titleColor;
        std::optional<QColor> borderColor;
        static ActionBtnStyle makeConfirm(const QString& title) { return {confirm, title, {}, {}, {}}; }
        static ActionBtnStyle makeNormal(const QString& title) { return {normal, title, {}, {}, {}}; }
        static ActionBtnStyle makeCustom(const QString& title, const QColor& background,
                                         const QColor& titleColor,
                                         std::optional<QColor> border = std::nullopt) {
            return {custom, title, background, titleColor, border};
        }
    };

    static constexpr int kButtonTagBase = 1000;
    static constexpr int kWindowWidth = 400;

    explicit CustomWindowAlert(QWidget* parent = nullptr);
    ~CustomWindowAlert() override;

    TitleStyle title;
    QString subtitle;
    bool showClose = false;
    std::vector<ActionBtnStyle> actionBtns;
    std::function<void(int)> btnAction;

    // Fills the window from the fields above (once).
    void windowDidLoad();
    // Shows the alert as a modal window and returns when its own session ends.
    void runModal();
    bool isRunningModal() const { return m_loop != nullptr; }

    void actionBtnClickWithBtn(trimbly::DQHoverButton* button);
    void closeBtnAction();

    // The outlets.
    trimbly::DQHoverButton* closeBtn() const { return m_closeBtn; }
    QLabel* titleIcon() const { return m_titleIcon; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* subTitleLabel() const { return m_subTitleLabel; }
    QHBoxLayout* actionBtnsGroup() const { return m_actionBtnsGroup; }
    // The action buttons in row order.
    std::vector<trimbly::DQHoverButton*> actionButtons() const;

    // The accent colour of the alert buttons (#34D178).
    static QColor accent(double alpha = 1.0);
    static trimbly::DQHoverButton* makeActionButton(const ActionBtnStyle& style, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    // Escape ends the alert as the close button does, with no action: an
    // alert without buttons or close button is never a trap.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool m_loaded = false;
    QEventLoop* m_loop = nullptr;
    QPoint m_dragOffset;
    bool m_dragging = false;

    trimbly::DQHoverButton* m_closeBtn = nullptr;
    QLabel* m_titleIcon = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_subTitleLabel = nullptr;
    QHBoxLayout* m_actionBtnsGroup = nullptr;
    QWidget* m_titleRow = nullptr;

    void endOwnSession();
};
