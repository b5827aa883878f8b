/*
 * Probes the line of a running acceleration and emits a LineQuality for each result, or for each
 * pair of results when there are two lines. startProbe queues the answers to the main thread and
 * drops those whose m_run is out of date. A single line goes straight on to normalResult; two
 * lines collect values in their own queues until pairLineValues matches them for multiResult. Both
 * routes write into the shared JXLocalNetMananer. Call stop() between measurements, because the
 * start methods neither end earlier probes nor empty those statistics.
 */
#include "services/acceleration/lineQualityMeter.h"

#include <QCoreApplication>
#include <QPointer>

#include "services/acceleration/accSession.h"
#include "services/acceleration/jxLocalNetMananer.h"
#include "services/common/objTools.h"

LineQualityMeter::LineQualityMeter(AccSession& session, QObject* parent)
    : QObject(parent), m_session(session) {
    // Lets a queued connection copy the LineQuality argument of qualityChanged.
    qRegisterMetaType<LineQuality>();
}

// Ends the probes but leaves the shared statistics as they are, unlike stop(). Answers still
// queued find their QPointer null and are dropped.
LineQualityMeter::~LineQualityMeter() {
    ++m_run;
    for (auto* stop : {&m_stopNormal, &m_stopLine1, &m_stopLine2}) {
        if (*stop) {
            (*stop)();
        }
    }
}

QString LineQualityMeter::networkType() {
    return ObjTools::getNetTypeString();
}

std::function<void()> LineQualityMeter::startProbe(
    PingType type, const QString& ip, uint16_t port, const QStringList& areas,
    std::function<void(int64_t, float, const std::optional<std::string>&)> result) {
    // Stays without a value when no areas are given, so the probe gets "no list" rather than an
    // empty one.
    std::optional<std::vector<std::string>> areaList;
    if (!areas.isEmpty()) {
        areaList.emplace();
        for (const QString& a : areas) {
            areaList->push_back(a.toStdString());
        }
    }
    // Remembers which measurement the probe belongs to: one started under run 4 is ignored once
    // stop() has made it 5.
    const quint64 run = m_run;
    QPointer<LineQualityMeter> self(this);
    // Results are handed to the main thread before they touch anything, and
    // dropped there when the measurement they belong to has ended.
    PingHandleQueue toMain = [](std::function<void()> task) {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    };
    std::weak_ptr<QWGlobalPing> probe = QWGlobalPing::startPing(
        type, ip.toStdString(), port, -1, probeInterval, 4, PingLossCalcuType::recent, areaList, toMain,
        [self, run, result](int64_t delay, float loss, const std::optional<std::string>& data) {
            if (self && self->m_run == run) {
                result(delay, loss, data);
            }
        },
        {});
    // The probe is held weakly, so a stored stop operation neither keeps it alive nor touches it
    // after it has gone.
    return [probe] {
        if (auto p = probe.lock()) {
            p->stop();
        }
    };
}

// Tells whether stop operations are stored, not whether the probes are being answered.
bool LineQualityMeter::running() const {
    return bool(m_stopNormal) || bool(m_stopLine1) || bool(m_stopLine2);
}

void LineQualityMeter::startNormalPing(const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
    // The same flag names the area asked of the node and later picks that area's delay out of the
    // reply.
    const QString flag = zone.selectedZone().zoneFlag;
    QPointer<LineQualityMeter> self(this);
    m_stopNormal =
        startProbe(PingType::nodeProbe, node.publicip, static_cast<uint16_t>(node.udping_port), {flag},
                   [self, flag](int64_t delay, float loss, const std::optional<std::string>& data) {
                       // self needs no test here: startProbe has checked the same meter on this
                       // thread just before calling.
                       self->normalResult(delay, loss, lineQuality::gameDelayOf(data, flag));
                   });
}

void LineQualityMeter::startLinePings(const ZVNodeInfoModel& node) {
    // Values left from an earlier measurement would otherwise be paired with the new ones.
    m_line1Values.clear();
    m_line2Values.clear();
    QPointer<LineQualityMeter> self(this);
    const quint64 run = m_run;
    // May run long after this method returns, once the gateway is known. It therefore owns a copy
    // of the node and checks the run again, so that a stop() in between does not start a probe.
    const auto startLine1 = [self, node, run](const QString& gateway) {
        if (!self || self->m_run != run) {
            return;
        }
        const int64_t extra = lineQuality::line1ExtraDelay(node);
        self->m_stopLine1 =
            self->startProbe(PingType::icmp, lineQuality::lineOneTarget(node, gateway), 0, {},
                             [self, extra](int64_t delay, float loss, const std::optional<std::string>&) {
                                 self->pushLine1Value({delay, loss, extra});
                             });
    };
    // Without a daemon connection to name the gateway, line 1 is measured at
    // the path's last hop all the same.
    if (!m_session.askGatewayAddress(this, startLine1)) {
        startLine1(QString());
    }
    const int64_t extra2 = lineQuality::line2ExtraDelay(node);
    m_stopLine2 = startProbe(PingType::icmp, lineQuality::lineTwoTarget(node), 0, {},
                             [self, extra2](int64_t delay, float loss, const std::optional<std::string>&) {
                                 self->pushLine2Value({delay, loss, extra2});
                             });
}

void LineQualityMeter::stop() {
    ++m_run;
    for (auto* stop : {&m_stopNormal, &m_stopLine1, &m_stopLine2}) {
        // Clearing each operation after its call makes running() false and keeps a second stop()
        // from calling it again.
        if (*stop) {
            (*stop)();
            *stop = {};
        }
    }
    JXLocalNetMananer::shared().reset();
    m_line1Values.clear();
    m_line2Values.clear();
}

// The framework's loss figure is unused; the shown loss comes from the list of recent marks. A
// delay of 30 with a game delay of 25 shows 55. A lost probe shows 999 but stays out of the delay
// list, where it would raise the mean and count as a spike.
void LineQualityMeter::normalResult(int64_t delay, float, int64_t gameDelay) {
    JXLocalNetMananer& stats = JXLocalNetMananer::shared();
    const lineQuality::ShownDelay shown = lineQuality::normalShownDelay(delay, gameDelay);
    if (!shown.lost) {
        stats.addDelay(shown.delay);
    }
    stats.addLoss(shown.lost);
    LineQuality quality;
    quality.delay = shown.delay;
    quality.lossPercent = lineQuality::lossPercent(stats.lossRate());
    quality.spikes = lineQuality::spikeCount(stats.recentDelays);
    quality.nodePing = gameDelay == 0;
    emit qualityChanged(quality);
}

void LineQualityMeter::pushLine1Value(const LinePingValue& value) {
    m_line1Values.push_back(value);
    pairLineValues();
}

void LineQualityMeter::pushLine2Value(const LinePingValue& value) {
    m_line2Values.push_back(value);
    pairLineValues();
}

// Matches oldest with oldest. Once the first loop ends at least one queue is empty, so at most one
// of the two lag loops has work to do.
void LineQualityMeter::pairLineValues() {
    while (!m_line1Values.empty() && !m_line2Values.empty()) {
        const LinePingValue a = m_line1Values.front();
        const LinePingValue b = m_line2Values.front();
        m_line1Values.pop_front();
        m_line2Values.pop_front();
        multiResult(a, b);
    }
    // A silent line counts as lost rather than holding the other one back.
    while (static_cast<int>(m_line1Values.size()) > kMaxLineLag) {
        const LinePingValue a = m_line1Values.front();
        m_line1Values.pop_front();
        // The delay of 0 is what makes multiShownDelay report a loss. With a lag limit of 2, a
        // third unmatched value releases the oldest and two stay waiting.
        multiResult(a, LinePingValue{0, 100, 0});
    }
    while (static_cast<int>(m_line2Values.size()) > kMaxLineLag) {
        const LinePingValue b = m_line2Values.front();
        m_line2Values.pop_front();
        multiResult(LinePingValue{0, 100, 0}, b);
    }
}

// Each line updates its own lists, so a loss on one leaves the other's figures alone. The
// top-level delay stays unset, which tells a pair from a single-line result.
void LineQualityMeter::multiResult(const LinePingValue& line1, const LinePingValue& line2) {
    JXLocalNetMananer& stats = JXLocalNetMananer::shared();
    const lineQuality::ShownDelay d1 = lineQuality::multiShownDelay(line1.delay, line1.extraDelay);
    const lineQuality::ShownDelay d2 = lineQuality::multiShownDelay(line2.delay, line2.extraDelay);
    if (!d1.lost) {
        stats.addLine1Delay(d1.delay);
    }
    stats.addLine1Loss(d1.lost);
    if (!d2.lost) {
        stats.addLine2Delay(d2.delay);
    }
    stats.addLine2Loss(d2.lost);
    LineQuality quality;
    // Read after the additions above, so the rate and spikes already include this pair.
    quality.line1 =
        LineQuality::Line{d1.delay, stats.line1LossRate(), lineQuality::lossPercent(stats.line1LossRate()),
                          lineQuality::spikeCount(stats.recent1Delays)};
    quality.line2 =
        LineQuality::Line{d2.delay, stats.line2LossRate(), lineQuality::lossPercent(stats.line2LossRate()),
                          lineQuality::spikeCount(stats.recent2Delays)};
    emit qualityChanged(quality);
}
