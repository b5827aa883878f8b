/*
 * Exercises the mapping between local addresses and the tunnel addresses of their domains, with a
 * scripted resolver in place of real DNS. A start document seeds domains with their local
 * addresses, the resolver is called in the background, and the results become visible through
 * lookups in both directions. Since resolution is asynchronous, the tests poll with a time limit
 * before asserting. Captured log lines are shared by the whole process, so a test compares counts
 * taken before and after its own work.
 */
#include "daemon/host/domainsModify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

using zvproxy::DomainsModify;

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_lines;

// The static initialiser installs the log callback on the first call; later calls find it done and
// change nothing. Call it before the code whose lines are to be counted.
void captureLog() {
    static bool done = [] {
        zvproxy::Singleton<zvproxy::PlumoLog>::instance()->init([](const std::string& line) {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_lines.push_back(line);
        });
        return true;
    }();
    (void)done;
}

// Takes the same mutex as the log callback, so a count cannot run while a line is being appended.
// A line counts once however often it holds the text.
size_t linesWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    size_t n = 0;
    for (const std::string& line : g_lines) {
        n += line.find(text) != std::string::npos;
    }
    return n;
}

// Names starting with "lan." are local and the rest go to the tunnel, which lets one host change
// cover both outcomes.
class FixedMatcher : public zvproxy::DomainQueryMatcher {
  public:
    std::string matchDomain(const std::string& domain, bool) override {
        return domain.rfind("lan.", 0) == 0 ? "local" : "tunnel";
    }
};

// The predicate is tested before the clock, so a condition that already holds succeeds at once. It
// must be cheap and repeatable, as it runs about every 5 ms until the limit.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(DomainsModify, ResolvesCachedDomains) {
    std::atomic<int> calls{0};
    auto modify = std::make_shared<DomainsModify>(
        [&calls](const std::string& name) -> std::vector<std::string> {
            ++calls;
            if (name == "d.example") {
                return {"1.1.1.1", "2.2.2.2"};
            }
            return {};
        },
        std::chrono::milliseconds(10));
    EXPECT_EQ(modify->getTunnelIp("10.0.0.5"), "") << "nothing before a resolution";
    modify->start(std::make_shared<FixedMatcher>(), R"({"dnsCache": [
        {"domainName": "d.example", "localIp": ["10.0.0.5", "10.0.0.6", ""]},
        {"domainName": "gone.example", "localIp": ["10.0.0.7"]},
        {"domainName": 5, "localIp": ["10.0.0.8"]}]})");
    // The counter rises before the resolver returns, so two calls do not yet mean that an answer
    // is stored; the next wait polls for the stored result.
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));
    ASSERT_TRUE(waitFor([&] { return modify->getTunnelIp("10.0.0.6") == "2.2.2.2"; }));
    EXPECT_EQ(modify->getTunnelIp("10.0.0.5"), "2.2.2.2");
    EXPECT_EQ(modify->getTunnelIp(""), "");
    // The resolver returned an empty list for gone.example, so its local address stays without a
    // tunnel address.
    EXPECT_EQ(modify->getTunnelIp("10.0.0.7"), "");
    EXPECT_EQ(modify->getDomain("2.2.2.2"), "d.example");

    // A host change for a domain that is not local queues it again.
    modify->onHostsChanged({{"lan.example", "10.0.0.9"}, {"d.example", "10.0.0.10"}});
    ASSERT_TRUE(waitFor([&] { return modify->getTunnelIp("10.0.0.10") == "2.2.2.2"; }));
    EXPECT_EQ(modify->getTunnelIp("10.0.0.9"), "");

    modify->stop();
    // After the stop the local-to-tunnel lookup is empty, while the reverse lookup from tunnel
    // address to domain still answers.
    EXPECT_EQ(modify->getTunnelIp("10.0.0.5"), "");
    EXPECT_EQ(modify->getDomain("2.2.2.2"), "d.example");
}

TEST(DomainsModify, PendingDomainsAreBounded) {
    auto modify = std::make_shared<DomainsModify>(
        [](const std::string&) { return std::vector<std::string>{}; }, std::chrono::milliseconds(100000));
    std::string text = R"({"dnsCache": [)";
    // Builds 101 distinct names, n0.example to n100.example, with a comma before each but the
    // first.
    for (int i = 0; i < 101; ++i) {
        text += std::string(i ? "," : "") + R"({"domainName": "n)" + std::to_string(i) +
                R"(.example", "localIp": []})";
    }
    text += "]}";
    captureLog();
    size_t before = linesWith("domainModify dns out of size.");
    modify->start(std::make_shared<FixedMatcher>(), text);
    modify->stop();
    EXPECT_EQ(linesWith("domainModify dns out of size."), before + 1) << "100 fit, the 101st is dropped";
}

TEST(DomainsModify, StopDoesNotWaitForABlockedResolver) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> entered{false};
    auto modify = std::make_shared<DomainsModify>(
        [&](const std::string&) {
            entered = true;
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
            return std::vector<std::string>{"3.3.3.3"};
        },
        std::chrono::milliseconds(5));
    modify->start(std::make_shared<FixedMatcher>(),
                  R"({"dnsCache": [{"domainName": "slow.example", "localIp": ["10.1.1.1"]}]})");
    // Ensures that the stop below happens while the resolver is inside its call, not before it
    // begins.
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    auto before = std::chrono::steady_clock::now();
    // The resolver is released only further down, so a stop that waited for it would hang here
    // rather than just exceed the one-second bound.
    modify->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    {
        // Changing the flag under the mutex keeps the resolver from missing the notification
        // between testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    modify.reset();
    // The resolver's answer after the stop changes nothing (and touches no freed memory).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
