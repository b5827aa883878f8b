#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "daemon/bridge/zvManager.h"

namespace zvproxy {

// Reachability from rtnetlink: link, address and route changes of this
// network namespace; the status is 2 while an IPv4 default route exists, 0
// otherwise, and is reported when it changes.
class NetlinkNetworkWatch : public NetworkWatch {
  public:
    ~NetlinkNetworkWatch() override;
    void start(std::function<void(int status)> changed) override;
    void stop() override;

    static int currentStatus();

  private:
    void run();

    std::mutex m_mutex;
    std::function<void(int)> m_changed;
    int m_socket = -1;
    int m_wake = -1;
    std::thread m_thread;
};

}  // namespace zvproxy
