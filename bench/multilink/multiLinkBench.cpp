// Game UDP through multi-link over two entry nodes on loopback, each entry's
// UDP data path through an impairment relay with the same loss both ways,
// against the same flow through one of those links alone: the delivery ratio
// of echoed datagrams and the p50/p99 round trip of the ones that came back.
// Prints one table row per setup. Figures only.
//   zv-multilink-bench [loss percent, default 20] [datagrams, default 2000] [interval ms, default 2]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "daemon/multi_hop_session/multiLinkControlSession.h"
#include "testbed/hop-node/multiLinkRig.h"
#include "testbed/impair/impairRelay.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace {

using namespace std::chrono_literals;
using namespace zvproxy;
using hopnode::HopNodeOptions;
using Clock = std::chrono::steady_clock;

// Gets each table row from one call of run, which brings up the nodes, relays and control session
// afresh and takes them down again; the runs share the ClientConfigure singleton, which is reset
// at both ends. The rig is started and stopped on nodesThread and the sessions are handled on
// engine, while the main thread paces the flow and hands each step over through run on those
// threads, which gives back the lambda's result. Every datagram starts with its number, which ties
// an echo to its send time in sentAt. A failed setup travels to row as text in Result.
class QuietDelegator : public clientSessionDelegator {
  public:
    void sessionConnected(uint32_t, uint32_t, uint16_t) override {}
    void sessionClosed() override {}
    void uploadError(int32_t, const std::string&, int32_t, const std::string&) override {}
    void uploadMessage(uint32_t, const std::string&, const std::string&) override {}
};

// Given to the rig and also used as the destination address of the echo flow, so the two stay in
// step.
constexpr const char* kLast = "127.0.0.4";
const char* const kEntries[] = {"127.0.0.1", "127.0.0.2"};

// delivered is a share from 0 to 1 and the times are milliseconds. The times stay at -1 when no
// echo came back, which is not an error: the row then shows 0.00% and -1.00. A filled error means
// that nothing was measured.
struct Result {
    double delivered = 0;
    double p50 = -1;
    double p99 = -1;
    std::string error;
};

Result run(int links, double loss, uint32_t count, uint32_t intervalMs) {
    Result result;
    zvtest::EngineThread nodesThread;
    zvtest::EngineThread engine;
    zvtest::MultiLinkRig rig;
    nodesThread.run([&] {
        // links must not exceed the two addresses in kEntries, or the range runs past the array.
        const std::vector<std::string> entries(std::begin(kEntries), std::begin(kEntries) + links);
        const std::vector<zvtest::Impairment> paths(entries.size(), zvtest::Impairment{.loss = loss});
        rig.start(nodesThread.io(), kLast, entries, paths, 101, HopNodeOptions{}.password);
        return 0;
    });
    const auto& table = rig.table;
    auto& echo = rig.echo;
    ClientConfigure& settings = *ClientConfigure::instance();
    // The settings belong to the whole process, so they start from the defaults here and are
    // filled in before the control session is made.
    settings.resetToDefaults();
    settings.username = "hopuser";
    settings.password = "hoppass";
    settings.confuse = 0;
    settings.mtu = 1200;
    settings.hopPaths = table;

    QuietDelegator delegator;
    // Declared out here so that it lives across several engine tasks, but made, queried, stopped
    // and released on the engine thread.
    std::shared_ptr<HopControlSession> owner;
    engine.run([&] {
        owner = std::make_shared<HopControlSession>(&delegator, engine.ioPtr(), 1, 0);
        owner->setHopPaths(table);
        // Only the first entry is named. A second link has to appear as a child of this session,
        // which the wait below checks.
        owner->start(kEntries[0],
                     std::vector<uint16_t>{static_cast<uint16_t>(table[0].hops.nodes(0).tcp_ports(0))});
        return 0;
    });
    const bool up = zvtest::waitUntil(
        [&] {
            return engine.run([&] {
                // One link wants no children and two links want one, and each child must be
                // connected too. Starting the flow earlier could measure two links while one of
                // them is still down.
                if (!owner->isConnected() || owner->children().size() != static_cast<size_t>(links - 1)) {
                    return false;
                }
                for (const auto& child : owner->children()) {
                    if (!child->isConnected()) {
                        return false;
                    }
                }
                return true;
            });
        },
        30s);
    if (!up) {
        result.error = "the sessions did not log in";
    } else {
        zvtest::TestFlow flow = engine.run([&] {
            zvtest::TestFlow made;
            EndPointAdapter destination(boost::asio::ip::make_address_v4(kLast), echo->udpPort(), 17,
                                        "tunnel", 0, 0);
            // The sender is made up: datagrams are offered straight to the recording input below,
            // not sent from a socket with this address. 17 is the IP protocol number of UDP.
            EndPointAdapter source(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 17, "tunnel", 0, 0);
            made.output = owner->createUdpSession(destination, source);
            if (made.output) {
                made.input = std::make_shared<zvtest::RecordingInput>();
                made.session = std::make_shared<Session>(engine.ioPtr(), made.input, made.output);
                made.input->setSession(made.session);
                made.output->setSession(made.session);
            }
            return made;
        });
        if (!flow.output) {
            result.error = "no tunnel";
        } else {
            // The connect record may itself be lost on a single lossy link:
            // the flow starts once a first echo came back.
            std::vector<Clock::time_point> sentAt(count);
            // The number fills the first four bytes, highest byte first, and the other 60 stay
            // zero.
            auto offer = [&](uint32_t n) {
                std::vector<uint8_t> datagram(64, 0);
                for (int b = 0; b < 4; ++b) {
                    // For n = 258 the shifts by 24, 16, 8 and 0 give the bytes 0, 0, 1 and 2.
                    datagram[static_cast<size_t>(b)] = static_cast<uint8_t>(n >> (24 - 8 * b));
                }
                engine.run([&] {
                    flow.input->offer(datagram);
                    return 0;
                });
            };
            // Offers a warm-up datagram about every 20 ms for up to 10 s. The outcome is not
            // checked: without an echo by then the measured flow still runs, and the losses show
            // in its ratio.
            zvtest::waitUntil(
                [&] {
                    offer(0xFFFFFFFF);
                    std::this_thread::sleep_for(20ms);
                    return !flow.input->deliveries().empty();
                },
                10s);
            // Deliveries before this index belong to the warm-up. More of its echoes may arrive
            // later, but their number 0xFFFFFFFF is below no 32-bit count, so the test n < count
            // drops them.
            const size_t warm = flow.input->deliveries().size();
            // Send times are fixed steps from here, so time spent in offer does not add up: 2,000
            // datagrams at 2 ms take about 4 s. After a delay the sleeps return at once until the
            // flow has caught up.
            auto next = Clock::now();
            for (uint32_t n = 0; n < count; ++n) {
                std::this_thread::sleep_until(next);
                // Stamped before the hand-over, so the wait for the engine thread is part of the
                // round trip.
                sentAt[n] = Clock::now();
                offer(n);
                next += std::chrono::milliseconds(intervalMs);
            }
            std::this_thread::sleep_for(1s);  // the last echoes' way back
            std::map<uint32_t, double> rtt;
            const auto deliveries = flow.input->deliveries();
            for (size_t i = warm; i < deliveries.size(); ++i) {
                const auto& bytes = deliveries[i].bytes;
                if (bytes.size() < 4) {
                    continue;
                }
                // Reverses the packing in offer. The casts come before the shifts because a byte
                // is otherwise promoted to a signed int, which cannot hold a top byte of 128 or
                // more shifted by 24.
                const uint32_t n = (static_cast<uint32_t>(bytes[0]) << 24) |
                                   (static_cast<uint32_t>(bytes[1]) << 16) |
                                   (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
                // Keeps the index inside sentAt and counts a number once, by its first echo, so a
                // duplicate raises neither the ratio nor the times.
                if (n < count && !rtt.count(n)) {
                    rtt[n] = std::chrono::duration<double, std::milli>(deliveries[i].at - sentAt[n]).count();
                }
            }
            std::vector<double> times;
            for (const auto& [n, ms] : rtt) {
                times.push_back(ms);
            }
            std::sort(times.begin(), times.end());
            result.delivered = static_cast<double>(times.size()) / count;
            if (!times.empty()) {
                // With 1,280 echoes of 2,000 the ratio is 0.64 and the sorted times are read at
                // indexes 640 and 1267.
                result.p50 = times[times.size() / 2];
                result.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
            }
            engine.run([&] {
                flow.session->close();
                flow = {};
                return 0;
            });
        }
    }
    // Reached after a failed setup as well. The sessions go first, then the nodes they talk to,
    // and the threads stop last because both steps run on them.
    engine.run([&] {
        owner->stop();
        owner.reset();
        return 0;
    });
    nodesThread.run([&] {
        rig.stop();
        return 0;
    });
    engine.stop();
    nodesThread.stop();
    settings.resetToDefaults();
    return result;
}

void row(const char* name, const Result& r) {
    if (!r.error.empty()) {
        std::printf("%-34s %10s %10s %10s  (%s)\n", name, "n/a", "n/a", "n/a", r.error.c_str());
        return;
    }
    std::printf("%-34s %9.2f%% %10.2f %10.2f\n", name, r.delivered * 100, r.p50, r.p99);
}

}  // namespace

int main(int argc, char** argv) {
    const double lossPercent = argc > 1 ? std::atof(argv[1]) : 20.0;
    const uint32_t count = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 2000;
    const uint32_t interval = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 2;
    // run divides by count, so zero is refused. Text that is not a number also reads as 0, which
    // is a valid loss but not a valid count.
    if (lossPercent < 0 || lossPercent > 100 || count == 0) {
        std::fprintf(stderr, "usage: zv-multilink-bench [loss percent] [datagrams] [interval ms]\n");
        return 2;
    }
    std::printf("game UDP, 64 bytes every %u ms, %u datagrams, %.0f %% loss each way on each link\n",
                interval, count, lossPercent);
    std::printf("%-34s %11s %10s %10s\n", "", "delivered", "p50 ms", "p99 ms");
    // The percentage becomes a fraction here. The second run starts after the first has taken its
    // threads down, so the two do not compete for the CPU.
    row("one link", run(1, lossPercent / 100, count, interval));
    row("multi-link, two links", run(2, lossPercent / 100, count, interval));
    return 0;
}
