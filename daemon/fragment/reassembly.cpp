/*
 * Writes the log messages of fragment reassembly; the eviction warning is thinned out by one
 * atomic counter that all callers share.
 */
#include "daemon/fragment/reassembly.h"

#include "daemon/common/plumoLog.h"

void logInvalidFragmentIndex(int index, int fragments) {
    PLOG_DEBUG("invalid fragment index %d fragments %d\r\n", index, fragments);
}

void logFragmentsEvicted(uint64_t dropped, uint64_t flowBytes, uint64_t totalBytes) {
    // A sender that floods fragments would otherwise fill the log as well.
    static std::atomic<uint64_t> count{0};
    // fetch_add returns the value before the increment, so calls 1, 257 and 513 are logged and the
    // 255 between them stay silent.
    if (count.fetch_add(1) % 256 == 0) {
        PLOG_WARN(
            "fragment reassembly over its bounds: dropped %llu bytes of the oldest partial datagrams, flow "
            "holds %llu, all flows %llu",
            static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(flowBytes),
            static_cast<unsigned long long>(totalBytes));
    }
}
