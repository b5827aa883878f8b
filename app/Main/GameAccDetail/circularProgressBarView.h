// A ring that fills from one percentage to another over a given time, with
// the percentage in its centre. Every frame of its animation clock runs
// one step: the label follows, `progressBlock` hears each shown value and
// `fininskBlock` hears the end once the shown value reaches 100 (the last step
// reports 99, never 100). The ring's geometry comes from the width it had when
// it was built; later resizes keep it.
#pragma once

#include "Common/animationClock.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>

class QLabel;

class CircularProgressBarView : public QWidget {
    Q_OBJECT
  public:
    CircularProgressBarView(trimbly::AnimationClock& clock, const QRect& frame, QWidget* parent = nullptr);
    ~CircularProgressBarView() override;

    std::function<void()> fininskBlock;
    std::function<void(int)> progressBlock;

    // Starts a run from `from` to `to` percent lasting `duration` seconds; a run
    // under way is replaced.
    void animate(double from, double to, double duration);

    double startingValue() const { return m_startingValue; }
    double destinationValue() const { return m_destinationValue; }
    double progress() const { return m_progress; }
    double totalTime() const { return m_totalTime; }
    double latestUpdate() const { return m_latestUpdate; }
    double viewWH() const { return m_viewWH; }
    // The percentage the four timing fields give now.
    double shownValue() const;
    // Whether the frame steps run (the display link of the ring).
    bool isTicking() const { return m_clock != nullptr; }

    // The stroke animation of the ring: its end (0 to 1) at the clock's now.
    double strokeEnd() const;

    QLabel* progressLabel() const { return m_progressLabel; }
    // How wide the percentage may be: the ring's hole less a margin.
    double innerTextWidth() const;
    // The label's text without its fonts ("42%").
    QString progressText() const { return m_progressText; }

    // Geometry of the track and the progress stroke.
    QRectF ringRect() const;
    static constexpr double kLineWidth = 6;

    // The fonts of the digits and of the "%" sign.
    static QFont digitFont();
    static QFont percentFont();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double m_startingValue = 0;
    double m_destinationValue = 0;
    double m_progress = 0;
    double m_totalTime = 0;
    double m_latestUpdate = 0;
    double m_viewWH = 0;
    QLabel* m_progressLabel = nullptr;
    QString m_progressText;
    // The stroke animation: from and to (0 to 1), its start and length.
    double m_strokeFrom = 0;
    double m_strokeTo = 0;
    double m_strokeBegin = 0;
    double m_strokeDuration = 0;
    QPointer<trimbly::AnimationClock> m_source;
    QPointer<trimbly::AnimationClock> m_clock;  // set while ticking

    void startTicking();
    void stopTicking();
    void step(double now);
    void setLabelValue(int value);
};
