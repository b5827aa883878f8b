#include "daemon/fragment/reassembly.h"

#include "daemon/common/plumoLog.h"

void logInvalidFragmentIndex(int index, int fragments) {
    PLOG_DEBUG("invalid fragment index %d fragments %d\r\n", index, fragments);
}
