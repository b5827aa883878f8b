#pragma once

// The app's latency-probe framework: ICMP echo through unprivileged datagram
// ICMP sockets, TCP connect timing, and UDP echo to a relay node's probe port
// (the node sends every datagram back unchanged). Every probe runs on one
// shared probe thread, however many are running; none holds a thread.
//
// Every probe delivers each attempt's result through the callback (a delay
// below 1 means no answer) and then ends with exactly one stop callback, also
// when nothing answered or the caller stopped it. The framework keeps a
// running probe alive; callers hold it weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class PingType : int {
    icmp = 0,       // ICMP echo to an address
    nodeProbe = 1,  // a relay node's probe port (UDP echo; a reply may carry per-area delays)
    udp = 2,        // a UDP port: the node's echo
    tcp = 3,        // a TCP port: the time to connect
};

// How the loss figure is counted: over the last lossCalcuCount attempts (0),
// or over every attempt so far (1).
enum class PingLossCalcuType : int { recent = 0, total = 1 };

// Where callbacks run: a function that runs the given task on the caller's
// queue. Empty: on the probe thread.
using PingHandleQueue = std::function<void(std::function<void()>)>;

class QWGlobalPing : public std::enable_shared_from_this<QWGlobalPing> {
  public:
    // delay in ms (-1: no answer), loss in percent of the counted attempts,
    // and for a node probe the reply's bytes after our probe header.
    using Callback = std::function<void(int64_t delayMs, float loss, const std::optional<std::string>& data)>;

    // pingTimes: the number of attempts, -1 for attempts every interval until
    // stop(). area: the area tags a node probe asks about (none otherwise).
    static std::shared_ptr<QWGlobalPing> startPing(PingType type, const std::string& ip, uint16_t port,
                                                   int pingTimes, double interval, int lossCalcuCount,
                                                   PingLossCalcuType lossCalcuType,
                                                   const std::optional<std::vector<std::string>>& area,
                                                   PingHandleQueue handleQueue, Callback callback,
                                                   std::function<void()> stopCallback);

    // Ends the probe: no further results, then the stop callback (once).
    void stop();

    // How long one attempt waits for its answer (2 s); tests may change it.
    static void setReplyTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds replyTimeout();

    // The probe payload: "ZVPR", probe id and attempt (big-endian u32 each),
    // then for a node probe the area tags as text, comma-separated.
    static std::string encodeProbe(uint32_t probeId, uint32_t attempt, const std::string& areas);
    // True when the reply starts with this probe's header; extra gets what
    // follows the header (empty when the node only echoed).
    static bool matchProbe(const std::string& reply, uint32_t probeId, uint32_t attempt,
                           const std::string& sentAreas, std::string* extra);

    struct Impl;
    explicit QWGlobalPing(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> m_impl;
};
