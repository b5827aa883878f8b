#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/launchd/socketActivation.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/helperClient.h"
#include "tests/xpc/partialFrameClients.h"

namespace {

using namespace zvproxy;

// A listener that admits everyone and answers getVersion:, on a socket in a
// directory of its own.
class Server {
  public:
    Server() {
        char pattern[] = "/tmp/zvxpcbenchXXXXXX";
        m_root = mkdtemp(pattern);
        m_path = m_root + "/helper.sock";
        m_fd = takeHelperListener(m_path, "", 0600).fd;
        auto methods = std::make_shared<xpc::ExportedInterface>();
        (*methods)["getVersion:"] = [](const rapidjson::Value&, const xpc::Reply& reply) {
            reply("\"0.0.11\"");
        };
        m_listener =
            std::make_unique<xpc::Listener>(m_fd, [methods](const std::shared_ptr<xpc::Connection>& c) {
                c->setExportedInterface(methods);
                return true;
            });
        m_listener->resume();
    }
    ~Server() {
        m_listener->stop();
        close(m_fd);
        std::filesystem::remove_all(m_root);
    }
    const std::string& path() const { return m_path; }
    xpc::Listener& listener() { return *m_listener; }

  private:
    std::string m_root, m_path;
    int m_fd = -1;
    std::unique_ptr<xpc::Listener> m_listener;
};

// One call and its reply: the call's thread is made for it and ends after it.
void BM_CallRoundTrip(benchmark::State& state) {
    Server server;
    xpc::HelperClient::Options options;
    options.socketPath = server.path();
    options.requireRootServer = false;
    xpc::HelperClient client(options);
    if (!client.connect()) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.getVersion());
    }
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

// Clients that each send 3 MiB of a 16 MiB frame: how much the process grows
// while they hold it, how much it keeps after they go, and how many were
// left connected.
void BM_PartialFrames(benchmark::State& state) {
    const auto clients = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        Server server;
        const size_t before = xpctest::residentBytes();
        xpctest::PartialFrameClients peers;
        if (!peers.connect(server.path(), clients) ||
            !peers.send(size_t{3} << 20, std::chrono::seconds(60))) {
            state.SkipWithError("clients did not finish");
            return;
        }
        const size_t during = xpctest::residentBytes();
        const size_t holding = peers.holding();
        peers.closeAll();
        xpctest::waitFor([&] { return server.listener().connectionCount() == 0; }, std::chrono::seconds(10));
        const size_t after = xpctest::residentBytes();
        state.counters["grew_MiB"] = static_cast<double>(during > before ? during - before : 0) / (1 << 20);
        state.counters["kept_MiB"] = static_cast<double>(after > before ? after - before : 0) / (1 << 20);
        state.counters["connected"] = static_cast<double>(holding);
    }
}
BENCHMARK(BM_PartialFrames)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
