/*
 * Turns raw probe answers into shown delays and keeps a short rolling history from which loss
 * rates and spikes are derived. A caller first passes a delay through the lineQuality functions,
 * then adds the outcome to the lists of its line, and reads the rates afterwards so that they
 * include the newest result. The lineQuality functions hold no state; the lists live in one shared
 * instance until reset() empties them.
 */
#include "services/acceleration/jxLocalNetMananer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

JXLocalNetMananer& JXLocalNetMananer::shared() {
    static JXLocalNetMananer instance;
    return instance;
}

void JXLocalNetMananer::reset() {
    for (QList<int>* list :
         {&recentDelays, &recent1Delays, &recent2Delays, &lossCounts, &loss1Counts, &loss2Counts}) {
        list->clear();
    }
}

// The newest value goes in front, so trimming at the back drops the oldest: a 31st value pushes
// out the first.
void JXLocalNetMananer::push(QList<int>& list, int value) {
    list.prepend(value);
    while (list.size() > kMaxEntries) {
        list.removeLast();
    }
}

// Meaningful for the loss lists alone, since it counts entries equal to 1: three lost marks among
// 30 give 0.1.
double JXLocalNetMananer::rateOf(const QList<int>& list) {
    if (list.isEmpty()) {
        return 0;
    }
    return static_cast<double>(list.count(1)) / static_cast<double>(list.size());
}

namespace lineQuality {

int spikeCount(const QList<int>& delays) {
    if (delays.size() < 3) {
        return 0;
    }
    // The mean includes the spikes themselves: 20, 20 and 50 have mean 30, so 50 alone counts,
    // being 20 above it.
    qint64 sum = 0;
    for (int d : delays) {
        sum += d;
    }
    const qint64 mean = sum / delays.size();
    int spikes = 0;
    for (int d : delays) {
        if (d - mean >= 15) {
            ++spikes;
        }
    }
    return spikes;
}

int gameDelayOf(const std::optional<std::string>& data, const QString& zoneFlag) {
    if (zoneFlag == QStringLiteral("default") || !data || data->empty()) {
        return 0;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*data));
    for (const QJsonValue& entry : doc.object().value(QStringLiteral("delay")).toArray()) {
        const QJsonObject item = entry.toObject();
        const QJsonValue area = item.value(QStringLiteral("area"));
        if (area.isString() && area.toString() == zoneFlag) {
            const QJsonValue delay = item.value(QStringLiteral("delay"));
            const double value = delay.toDouble();
            // The first entry for the area decides, even when its delay is unusable. Fractions are
            // refused rather than truncated, and the bound keeps the cast within int.
            if (!delay.isDouble() || value != std::floor(value) || std::abs(value) > 1e9) {
                return 0;
            }
            return static_cast<int>(value);
        }
    }
    return 0;
}

ShownDelay normalShownDelay(int64_t delay, int64_t gameDelay) {
    if (delay <= 0) {
        return {kMaxShownDelay, true};
    }
    const int64_t sum = delay + gameDelay;
    return {static_cast<int>(std::clamp<int64_t>(sum, 0, kMaxShownDelay)), false};
}

ShownDelay multiShownDelay(int64_t delay, int64_t extraDelay) {
    if (delay <= 0) {
        return {kMaxShownDelay, true};
    }
    // Capping comes before the addition: 1500 with 20 extra shows 1019, while normalShownDelay
    // would stop at 999. The upper clamp keeps the cast within int.
    const int64_t capped = std::min<int64_t>(delay, kMaxShownDelay);
    return {static_cast<int>(std::clamp<int64_t>(capped + extraDelay, 0, 1'000'000)), false};
}

int64_t line1ExtraDelay(const ZVNodeInfoModel& node) {
    int64_t sum = 0;
    // Skips one entry per path hop: a path of 2 with 3 delays adds only the third, and no more
    // delays than hops adds 0.
    for (qsizetype i = node.path.size(); i < node.des.size(); ++i) {
        sum += node.des.at(i);
    }
    return sum;
}

int64_t line2ExtraDelay(const ZVNodeInfoModel& node) {
    int64_t sum = 0;
    for (qsizetype i = 1; i < node.des.size(); ++i) {
        sum += node.des.at(i);
    }
    return sum;
}

QString lineOneTarget(const ZVNodeInfoModel& node, const QString& gatewayAddress) {
    if (!gatewayAddress.isEmpty()) {
        return gatewayAddress;
    }
    return node.path.isEmpty() ? QString() : node.path.last().ip;
}

QString lineTwoTarget(const ZVNodeInfoModel& node) {
    return node.path.isEmpty() ? QString() : node.path.first().ip;
}

int lossPercent(double rate) {
    // The small addend offsets binary rounding: 0.29 * 100 comes out just under 29 and would
    // otherwise be floored to 28.
    return static_cast<int>(std::floor(rate * 100.0 + 1e-9));
}

}  // namespace lineQuality
