// The main window's search box: a field of at most 20 characters that
// searches on Return, gives up focus on Escape or a click outside it, and
// reports "homepage_search_click" each time it gains focus.
#pragma once

#include <QWidget>
#include <functional>

namespace trimbly {
class DQFocusAwareTextField;
}

class DataUploadManager;

class ZVMainSearchView : public QWidget {
    Q_OBJECT
  public:
    // A focus on the field reports "homepage_search_click" to `reports`
    // (none: nothing is reported).
    explicit ZVMainSearchView(DataUploadManager* reports, QWidget* parent = nullptr);
    ~ZVMainSearchView() override;

    // Receives the field's text exactly as typed, on Return.
    std::function<void(const QString&)> searchActionBlock;

    trimbly::DQFocusAwareTextField* searchTextField() const { return m_field; }
    bool isHighlighted() const { return m_focused; }
    QSize sizeHint() const override { return {316, 40}; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void controlTextDidChange();

    DataUploadManager* m_reports;
    trimbly::DQFocusAwareTextField* m_field = nullptr;
    bool m_focused = false;
};
