#include "platform/protect/socketProtect.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zvproxy {

bool BindToDeviceProtector::protect(int fd, std::string* error) {
    const std::string name = interface_name();
    if (name.empty()) {
        if (error)
            *error = "no physical interface known";
        return false;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) !=
        0) {
        if (error)
            *error = std::string("SO_BINDTODEVICE ") + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void BindToDeviceProtector::set_interface(const std::string& name) {
    std::lock_guard<std::mutex> l(mutex_);
    iface_ = name;
}

std::string BindToDeviceProtector::interface_name() const {
    std::lock_guard<std::mutex> l(mutex_);
    return iface_;
}

bool FakeSocketProtector::protect(int fd, std::string* error) {
    protected_fds.insert(fd);
    if (!result && error)
        *error = "refused";
    return result;
}

std::string default_route_interface() {
    std::ifstream in(::access("/proc/thread-self/net/route", R_OK) == 0 ? "/proc/thread-self/net/route"
                                                                        : "/proc/net/route");
    std::string line, best;
    unsigned long best_metric = ~0ul;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(ls >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask))
            continue;
        if (dest != "00000000" || mask != "00000000" || !(std::stoul(flags, nullptr, 16) & 1))
            continue;
        const unsigned long m = std::stoul(metric);
        if (best.empty() || m < best_metric) {
            best = iface;
            best_metric = m;
        }
    }
    return best;
}

BindToDeviceProtector& socket_protector() {
    static BindToDeviceProtector p;
    return p;
}

std::function<bool(int, bool)> make_protect_hook() {
    return [](int fd, bool cellular) { return !cellular && socket_protector().protect(fd); };
}

}  // namespace zvproxy
