/*
 * Keeps the process-wide makers of MTU probes and ping lines, with one mutex guarding both slots.
 */
#include "daemon/session/control/controlSettings.h"

#include <mutex>

namespace zvproxy {

namespace {
std::mutex g_makerMutex;
std::shared_ptr<MtuDetectionMaker> g_maker;
std::shared_ptr<PingLinesMaker> g_pingMaker;
}  // namespace

void MtuDetectionMaker::install(std::shared_ptr<MtuDetectionMaker> maker) {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    // The previous maker may be destroyed under the lock, so its destructor must not call install
    // or installed. Installing an empty pointer removes the maker.
    g_maker = std::move(maker);
}

std::shared_ptr<MtuDetectionMaker> MtuDetectionMaker::installed() {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    return g_maker;
}

void PingLinesMaker::install(std::shared_ptr<PingLinesMaker> maker) {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    g_pingMaker = std::move(maker);
}

std::shared_ptr<PingLinesMaker> PingLinesMaker::installed() {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    return g_pingMaker;
}

}  // namespace zvproxy
