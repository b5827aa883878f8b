/*
 * Maps a mode number to its name through a table indexed by mode minus 6, so 13 reads slot 7.
 */
#include "daemon/common/clientMode.h"

namespace zvproxy {

const char* modeTypeName(int32_t mode) {
    static const char* const kNames[] = {"nfs",     "hook",    "vpn",     "wfp",
                                         "Unknown", "Unknown", "Unknown", "ntkernel"};
    if (mode < 6 || mode > 13) {
        return "Unknown";
    }
    return kNames[mode - 6];
}

}  // namespace zvproxy
