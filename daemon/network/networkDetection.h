#pragma once

#include "daemon/common/messagePost.h"

namespace zvproxy {

// The Wi-Fi / cellular detection as the data plane start-up drives it.
class NetworkDetectionBase : public MessagePost {
  public:
    virtual ~NetworkDetectionBase() = default;
    // Type 0 starts the detection.
    virtual void onMessage(int type) = 0;
    virtual void stop() = 0;
};

}  // namespace zvproxy
