// The placeholder a page puts over its content when a load fails: a message
// line and a refresh button on a dark background. The button runs the owner's
// `refreshBlock` and takes the view away.
#pragma once

#include <QWidget>

#include <functional>

namespace trimbly {
class DQHoverButton;
}
class QLabel;

class CommonNetErrorView : public QWidget {
    Q_OBJECT
  public:
    explicit CommonNetErrorView(QWidget* parent = nullptr);

    std::function<void()> refreshBlock;

    QLabel* messageLabel();
    trimbly::DQHoverButton* refreshButton();
    // How many times the parts were put in place (once, however often the view
    // draws).
    int layoutInstallCount() const { return m_installs; }

    void refreshAction();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QLabel* m_messageLabel = nullptr;
    trimbly::DQHoverButton* m_refreshButton = nullptr;
    bool m_installed = false;
    int m_installs = 0;

    void installParts();
    void placeParts();
};
