#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "services/common/appSettings.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/recordStore.h"

namespace {

const QString kLine = QStringLiteral(
    "tunnel 3 up: relay 127.0.0.1:5011 rtt 42 ms, loss 0.1 %, route table refreshed with 128 entries");

// Every so many lines the book is saved and emptied outside the timing, so
// that the file stays small and each run measures the same work.
constexpr int kLinesBetweenResets = 4096;

void resetBook() {
    ZVMacLogManager::shared().flush();
    RecordStore::shared().saveBlocking(
        [](RecordContext& c) { ZVMacLogManager::deleteLogs(ZVMacLogType::vpn, c); });
}

// What a writer pays per line: the queueing only.
void BM_WriteLogCallerWait(benchmark::State& state) {
    int written = 0;
    for (auto _ : state) {
        ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, kLine);
        if (++written % kLinesBetweenResets == 0 && state.thread_index() == 0) {
            state.PauseTiming();
            resetBook();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogCallerWait)->Threads(1)->Threads(4)->UseRealTime();

// Lines per second into the file: a thousand lines written and saved.
void BM_WriteLogSaved(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, kLine);
        }
        ZVMacLogManager::shared().flush();
        state.PauseTiming();
        resetBook();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteLogSaved)->UseRealTime();

// The way lines were stored before: each one masked, encrypted and saved in
// its own transaction while the writer waits.
void BM_OneTransactionPerLine(benchmark::State& state) {
    int written = 0;
    for (auto _ : state) {
        const QString time = ZVMacLogManager::logTimeString();
        const QString content = ZVMacLogManager::encryptLine(
            QStringLiteral("[") + time + QStringLiteral("]-[vpn]:") + ZVMacLogManager::maskSecrets(kLine));
        RecordStore::shared().saveBlocking([&](RecordContext& c) {
            c.write(QStringLiteral("INSERT INTO ZVMacLog (logType, logContent, logTime) VALUES (?, ?, ?)"),
                    {QStringLiteral("vpn"), content, time});
        });
        if (++written % kLinesBetweenResets == 0) {
            state.PauseTiming();
            resetBook();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneTransactionPerLine)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    AppSettings::shared().reopen(dir.filePath("Trimbly.ini"));
    AppSettings::shared().setValue("kLogBookKey", "LogBookBenchKey!");
    AppSettings::shared().setValue("kLogBookIV", "LogBookBenchIV-!");
    if (!RecordStore::shared().setUp(dir.filePath("Trimbly.sqlite"))) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RecordStore::shared().tearDown();
    return 0;
}
