// A loading overlay: covers a view with the two-ball loader and an optional
// message beside it. Every show makes a new overlay, which the caller keeps
// and dismisses; several may be up at once.
#pragma once

#include <QString>
#include <QWidget>

class CustomLabel;
class JXBallLoadingView;
namespace trimbly {
class AnimationClock;
}

class ZVLoadingMsgView : public QWidget {
    Q_OBJECT
  public:
    // A new overlay over `parent`'s whole area (it is not resized later), or,
    // without a parent, over the content of the window that is active now.
    // With neither the overlay is in no view; dismiss it all the same.
    // Its loader runs on `clock`.
    static ZVLoadingMsgView* show(trimbly::AnimationClock& clock, const QString& message = {},
                                  QWidget* parent = nullptr);

    // Takes the overlay away and destroys it, on the overlay's own (main)
    // thread; may be called from any thread.
    void dismiss();

    QWidget* contentView() const { return m_contentView; }
    JXBallLoadingView* topLoadingView() const { return m_topLoadingView; }
    CustomLabel* contentLabel() const { return m_contentLabel; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    ZVLoadingMsgView(trimbly::AnimationClock& clock, QWidget* parent);
    void placeContent();

    QWidget* m_contentView = nullptr;
    JXBallLoadingView* m_topLoadingView = nullptr;
    CustomLabel* m_contentLabel = nullptr;
};
