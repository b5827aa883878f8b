#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "services/models/zvNodeInfoModel.h"

// The game page's short statistics of the line it measures itself: the most
// recent shown delays and the lost/answered marks of each probe result, for
// the one line of a plain zone and the two lines of a multi-link zone. Every
// list is newest first and holds at most kMaxEntries, so a long session costs
// no growing memory. Main thread only.
class JXLocalNetMananer {
  public:
    static constexpr int kMaxEntries = 30;

    static JXLocalNetMananer& shared();

    void reset();
    void addDelay(int delay) { push(recentDelays, delay); }
    void addLine1Delay(int delay) { push(recent1Delays, delay); }
    void addLine2Delay(int delay) { push(recent2Delays, delay); }
    void addLoss(bool lost) { push(lossCounts, lost ? 1 : 0); }
    void addLine1Loss(bool lost) { push(loss1Counts, lost ? 1 : 0); }
    void addLine2Loss(bool lost) { push(loss2Counts, lost ? 1 : 0); }
    // The share of lost results (0 to 1); 0 for an empty list.
    double lossRate() const { return rateOf(lossCounts); }
    double line1LossRate() const { return rateOf(loss1Counts); }
    double line2LossRate() const { return rateOf(loss2Counts); }

    QList<int> recentDelays, recent1Delays, recent2Delays;
    QList<int> lossCounts, loss1Counts, loss2Counts;

  private:
    static void push(QList<int>& list, int value);
    static double rateOf(const QList<int>& list);
};

// The rules by which a probe result becomes a shown figure.
namespace lineQuality {

// Shown delays are capped here; a lost probe shows it too.
constexpr int kMaxShownDelay = 999;

struct ShownDelay {
    int delay = 0;
    bool lost = false;
};

// The number of delays at least 15 ms above the list's mean (integer mean);
// 0 for fewer than 3 values.
int spikeCount(const QList<int>& delays);

// The node's delay to the zone's area from a node probe's reply data
// ({"delay": [{"area": text, "delay": integer}]}): 0 for the area "default",
// no data, unreadable data, or no entry for the area.
int gameDelayOf(const std::optional<std::string>& data, const QString& zoneFlag);

// One line: the probe's delay plus the node's delay to the game, within 0 to
// 999. No answer (a delay of 0 or below) is a loss shown as 999.
ShownDelay normalShownDelay(int64_t delay, int64_t gameDelay);

// A line of a multi-link zone: delays above 999 count as 999, then the extra
// delay of the hops behind the probed address is added (no cap after it). No
// answer (0 or below) is a loss shown as 999.
ShownDelay multiShownDelay(int64_t delay, int64_t extraDelay);

// The delay of the hops behind each line's probed address, from the node's
// per-hop delays ("des") and its path.
int64_t line1ExtraDelay(const ZVNodeInfoModel& node);
int64_t line2ExtraDelay(const ZVNodeInfoModel& node);

// The probed addresses: line 1 the tunnel's gateway when the daemon names one,
// else the last hop of the path; line 2 the first hop ("" without a path).
QString lineOneTarget(const ZVNodeInfoModel& node, const QString& gatewayAddress);
QString lineTwoTarget(const ZVNodeInfoModel& node);

// The percentage shown for a loss rate: its integer part.
int lossPercent(double rate);

}  // namespace lineQuality
