// The one toast: a rounded dark panel with an optional status icon and one
// line of text, centred in a view for a while and then removed. Showing it
// again while it is up replaces its text, icon and colour, moves it to the new
// view and starts its time again; there is no queue of messages.
#pragma once

#include "Common/layerView.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

class CustomLabel;
class QLabel;

class KWToastView : public trimbly::LayerView {
    Q_OBJECT
  public:
    // The toast, made on first use. If the view it was in is destroyed, the
    // toast goes with it and the next use makes a new one.
    static KWToastView* shared();
    static KWToastView* existing();

    // Where a toast goes when the caller gives no view; set by the main window.
    static QWidget* defaultParentView();
    static void setDefaultParentView(QWidget* view);

    // Shows the text in `parent`, else in the default view, else where the
    // toast already is, else in the window that is active now; without any of
    // them it is not shown. It removes itself after `duration` seconds.
    static void show(const QString& text, const QString& icon = {}, const QColor& textColor = Qt::white,
                     QWidget* parent = nullptr, double duration = 2.0);

    void dismiss();

    double duration = 2.0;
    QLabel* statusIcon() const { return m_statusIcon; }
    CustomLabel* contentLabel() const { return m_contentLabel; }
    bool hasTimer() const { return m_timer != 0; }

    QSize sizeHint() const override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    KWToastView();
    void setupUI();
    void placeInSuperview();

    QLabel* m_statusIcon = nullptr;
    CustomLabel* m_contentLabel = nullptr;
    QWidget* m_stack = nullptr;
    int m_timer = 0;
};
