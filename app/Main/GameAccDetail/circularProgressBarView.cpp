/*
 * Animates a percentage as a ring with a number in its middle. animate sets up two linear runs on
 * the same clock: the number, which step advances on each frame, and the stroke, whose end is
 * worked out from the clock's time when painting. The view is subscribed to frames only while a
 * run is on, and stopTicking ends that both when the time is up and on destruction. Reaching 100
 * is told through fininskBlock, lower values through progressBlock.
 */
#include "Main/GameAccDetail/circularProgressBarView.h"

#include "Common/animationClock.h"
#include "Main/GameAccDetail/gameAccStyle.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

using trimbly::AnimationClock;

CircularProgressBarView::CircularProgressBarView(AnimationClock& clock, const QRect& frame, QWidget* parent)
    : QWidget(parent), m_source(&clock) {
    setGeometry(frame);
    setAttribute(Qt::WA_TranslucentBackground);
    // The ring keeps this width for good; a later resize does not change its size.
    m_viewWH = frame.width();
    m_progressLabel = new QLabel(this);
    m_progressLabel->setAlignment(Qt::AlignCenter);
    m_progressLabel->setTextFormat(Qt::RichText);
    GameAccStyle::makeTextField(m_progressLabel, digitFont(), Qt::white);
    m_progressLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    setLabelValue(0);
}

CircularProgressBarView::~CircularProgressBarView() {
    stopTicking();
}

QFont CircularProgressBarView::digitFont() {
    return GameAccStyle::namedFont(QStringLiteral("Gilroy"), 18);
}

QFont CircularProgressBarView::percentFont() {
    return GameAccStyle::namedFont(QStringLiteral("Gilroy-Black"), 10);
}

QRectF CircularProgressBarView::ringRect() const {
    // The circle inscribed in the square of side w - 12, inset 6 from each
    // edge, stroked 6 wide: its centre line has radius (w - 12) / 2.
    const double w = m_viewWH;
    return {6, 6, w - 12, w - 12};
}

double CircularProgressBarView::shownValue() const {
    // This test also covers a zero duration, which would otherwise divide by zero below. From 20
    // to 80 over 2 s, a progress of 0.5 s gives 20 + 60 * 0.5 / 2 = 35.
    if (m_progress >= m_totalTime) {
        return m_destinationValue;
    }
    return m_startingValue + (m_destinationValue - m_startingValue) * m_progress / m_totalTime;
}

double CircularProgressBarView::strokeEnd() const {
    if (m_strokeDuration <= 0) {
        return m_strokeTo;
    }
    if (!m_source) {
        return m_strokeTo;
    }
    // The clamp holds the stroke at its target once the time has passed, however late the paint
    // comes.
    const double t = std::clamp((m_source->now() - m_strokeBegin) / m_strokeDuration, 0.0, 1.0);
    return m_strokeFrom + (m_strokeTo - m_strokeFrom) * t;
}

void CircularProgressBarView::animate(double from, double to, double duration) {
    m_startingValue = from;
    m_destinationValue = to;
    AnimationClock* clock = m_source;
    // A run still going is ended first. Otherwise step would be connected twice and advance the
    // number twice per frame.
    stopTicking();
    if (!clock) {
        return;
    }
    m_progress = 0;
    m_totalTime = duration;
    m_latestUpdate = clock->now();
    startTicking();

    // This has to come after the progress and total time are reset: at progress 0 shownValue gives
    // the new start value, while for a zero duration it gives the target.
    m_strokeFrom = shownValue() / 100.0;
    m_strokeTo = to / 100.0;
    m_strokeBegin = clock->now();
    m_strokeDuration = duration;
    update();
}

void CircularProgressBarView::startTicking() {
    m_clock = m_source;
    connect(m_clock, &AnimationClock::frame, this, &CircularProgressBarView::step);
    m_clock->subscribeFrames();
}

void CircularProgressBarView::stopTicking() {
    // m_clock is set only while subscribed, so repeated calls unsubscribe just once.
    if (!m_clock) {
        return;
    }
    disconnect(m_clock, &AnimationClock::frame, this, &CircularProgressBarView::step);
    m_clock->unsubscribeFrames();
    m_clock = nullptr;
}

void CircularProgressBarView::step(double now) {
    // The frame intervals are added up from the time animate stored, so a late frame makes a
    // larger step and the run keeps its length.
    m_progress += now - m_latestUpdate;
    m_latestUpdate = now;
    if (m_progress >= m_totalTime) {
        stopTicking();
        m_progress = m_totalTime;
    }
    // Truncated, so 99.9 still shows 99 and 100 appears only when it is reached.
    const int value = static_cast<int>(std::trunc(shownValue()));
    setLabelValue(value);
    update();
    if (value >= 100) {
        // Stops here too, in case the value reaches 100 before the time is up. Ticking ends before
        // the callbacks run, so one of them may start a new run without having it cancelled.
        stopTicking();
        if (progressBlock) {
            // The last progress report is 99, not 100; completion is left to fininskBlock. A run
            // that ends below 100 reports its value and does not call fininskBlock.
            progressBlock(99);
        }
        if (fininskBlock) {
            fininskBlock();
        }
    } else if (progressBlock) {
        progressBlock(value);
    }
}

void CircularProgressBarView::setLabelValue(int value) {
    m_progressText = QString::number(value) + QLatin1Char('%');
    const QString digits = QString::number(value);
    QFont digit = digitFont();
    QFont percent = percentFont();
    // The text stays inside the ring's hole with a little air on both sides:
    // three digits ("100%") at the full size would touch the stroke, so both
    // fonts shrink together until the text fits.
    const double room = innerTextWidth();
    const double natural = QFontMetricsF(digit).horizontalAdvance(digits) +
                           QFontMetricsF(percent).horizontalAdvance(QStringLiteral("%"));
    // With room for 74 and a natural width of 100 the scale is 0.74, so 18 px becomes 13 and 10 px
    // becomes 7. Both fonts are made anew on each call, so shorter text gets its full size back. A
    // ring too small to leave any room keeps the full size.
    if (natural > room && room > 0) {
        const double scale = room / natural;
        digit.setPixelSize(std::max(1, static_cast<int>(std::floor(digit.pixelSize() * scale))));
        percent.setPixelSize(std::max(1, static_cast<int>(std::floor(percent.pixelSize() * scale))));
    }
    const auto span = [](const QFont& font, const QString& text) {
        return QStringLiteral("<span style=\"font-family:'%1'; font-size:%2px; font-weight:%3;\">%4</span>")
            .arg(font.family())
            .arg(font.pixelSize())
            .arg(font.bold() ? 700 : 400)
            .arg(text);
    };
    // Two spans, because one label has to carry two fonts.
    m_progressLabel->setText(span(digit, digits) + span(percent, "%"));
    m_progressLabel->adjustSize();
    m_progressLabel->move((width() - m_progressLabel->width()) / 2,
                          (height() - m_progressLabel->height()) / 2);
}

double CircularProgressBarView::innerTextWidth() const {
    // The hole: the ring's centre-line diameter less one stroke width, less
    // 4 points of air each side.
    return ringRect().width() - kLineWidth - 8;
}

void CircularProgressBarView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = ringRect();
    QPen track(GameAccStyle::green(0.2), kLineWidth);
    p.setPen(track);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);

    const double end = std::clamp(strokeEnd(), 0.0, 1.0);
    // Nothing is drawn at zero, where the round caps could still leave a dot at the top.
    if (end <= 0) {
        return;
    }
    QPen stroke(GameAccStyle::green(), kLineWidth, Qt::SolidLine, Qt::RoundCap);
    p.setPen(stroke);
    // From twelve o'clock, clockwise.
    const int span = static_cast<int>(std::lround(-end * 360.0 * 16.0));
    if (end >= 1.0) {
        p.drawEllipse(ring);
    } else {
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. An end of
        // 0.25 gives a span of -1440, a quarter turn clockwise from the top.
        p.drawArc(ring, 90 * 16, span);
    }
}
