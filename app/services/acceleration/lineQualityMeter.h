#pragma once

// The line of a running acceleration, measured by the app itself, apart from
// the daemon's own reports: the relay node (or, for a multi-link zone, both
// lines) probed every few seconds with the probe framework, each result turned
// into the shown figures through the short statistics of JXLocalNetMananer,
// and told as a LineQuality. Main thread only: the probe results are handed
// there before they touch anything, and so is the daemon's gateway answer.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

#include "platform/probe/globalPing.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

class AccSession;

// One value of a line's probe: the delay (ms, 0 or below: no answer), the
// loss figure of the probe framework and the delay of the hops behind the
// probed address.
struct LinePingValue {
    int64_t delay = 0;
    float loss = 0;
    int64_t extraDelay = 0;
};

// The figures of the line as they are shown.
struct LineQuality {
    // One line: the shown delay (ms), the loss (%), the delay spikes, and
    // whether the delay is the node's alone (the probe named no delay to the
    // game's area); none before the first result.
    std::optional<int> delay;
    int lossPercent = 0;
    int spikes = 0;
    bool nodePing = false;
    // A multi-link zone's two lines, paired turn by turn.
    struct Line {
        int delay = 0;
        double lossRate = 0;  // 0 to 1
        int lossPercent = 0;
        int spikes = 0;
    };
    std::optional<Line> line1, line2;
};

class LineQualityMeter : public QObject {
    Q_OBJECT
  public:
    // session: asked for the tunnel's gateway, line one's target.
    explicit LineQualityMeter(AccSession& session, QObject* parent = nullptr);
    ~LineQualityMeter() override;

    // The probe interval (4 s); tests shorten it.
    double probeInterval = 4.0;

    // The one line of a plain zone: the node's echo port, the delay to the
    // zone's area from the reply.
    void startNormalPing(const GameZoneInfo& zone, const ZVNodeInfoModel& node);
    // The two lines of a multi-link zone's node (ICMP to the gateway or the
    // path's last hop, and to its first hop).
    void startLinePings(const ZVNodeInfoModel& node);
    // Stops every probe and empties the statistics; late results are dropped.
    void stop();
    bool running() const;

    // A line's new probe value: paired with the other line's value of the
    // same turn. A line that runs more than kMaxLineLag results ahead of a
    // silent other line has those results paired with a lost probe, so one
    // dead line never stalls the panel.
    void pushLine1Value(const LinePingValue& value);
    void pushLine2Value(const LinePingValue& value);
    static constexpr int kMaxLineLag = 2;

    // The network type of the primary interface ("Wired" or "Wi-Fi").
    static QString networkType();

  signals:
    // One line's result, or one pair of a multi-link zone's lines.
    void qualityChanged(const LineQuality& quality);

  private:
    void normalResult(int64_t delay, float loss, int64_t gameDelay);
    void pairLineValues();
    void multiResult(const LinePingValue& line1, const LinePingValue& line2);
    std::function<void()> startProbe(
        PingType type, const QString& ip, uint16_t port, const QStringList& areas,
        std::function<void(int64_t, float, const std::optional<std::string>&)> result);

    AccSession& m_session;
    // The running probes' stop operations (empty when none runs).
    std::function<void()> m_stopNormal, m_stopLine1, m_stopLine2;
    // Bumped at every start and stop: late results of an earlier measurement
    // are dropped.
    quint64 m_run = 0;
    std::deque<LinePingValue> m_line1Values, m_line2Values;
};

Q_DECLARE_METATYPE(LineQuality)
