/*
 * Keeps sockets on the physical interface by binding them to a device by name, and finds that
 * interface in the kernel's IPv4 route table. default_uplink parses the table and picks a route;
 * the interface name has to reach set_interface on the shared protector before protect can
 * succeed, because an unset name is refused. The hook goes through that same protector, so a
 * changed name affects sockets protected from then on, not those already bound.
 */
#include "platform/protect/socketProtect.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zvproxy {

bool BindToDeviceProtector::protect(int fd, std::string* error) {
    // Works on a copy, so the mutex is not held during the system call.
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

namespace {

std::string routeTable() {
    // Network namespaces belong to threads, while /proc/net follows the process's main thread, so
    // the thread's own file is preferred where it can be read. A file that cannot be opened gives
    // empty text, which default_uplink takes as no route.
    std::ifstream in(::access("/proc/thread-self/net/route", R_OK) == 0 ? "/proc/thread-self/net/route"
                                                                        : "/proc/net/route");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first IPv4 address of the interface (the kernel lists an interface's
// primary address before its secondaries).
std::string interfaceAddress(const std::string& name) {
    struct ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        return {};
    }
    std::string found;
    // The list has one entry per address, so a name can occur several times; an entry without an
    // address has a null ifa_addr.
    for (struct ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_name == nullptr || name != entry->ifa_name) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) {
            found = text;
            break;
        }
    }
    ::freeifaddrs(all);
    return found;
}

}  // namespace

std::string Uplink::describe() const {
    std::string text = interface;
    if (!address.empty()) {
        text += " " + address;
    }
    if (!gateway.empty()) {
        text += " via " + gateway;
    }
    return text;
}

std::optional<Uplink> default_uplink(const std::string& routes) {
    std::istringstream in(routes.empty() ? routeTable() : routes);
    std::string line;
    std::optional<Uplink> best;
    unsigned long best_metric = ~0ul;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(ls >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) {
            continue;
        }
        char* end = nullptr;
        // Flags are hexadecimal and the lowest bit means up: 0003 passes the test below, 0002 does
        // not.
        const unsigned long f = std::strtoul(flags.c_str(), &end, 16);
        if (dest != "00000000" || mask != "00000000" || !(f & 1) || *end != '\0') {
            continue;  // not a default route, or not up
        }
        const unsigned long m = std::strtoul(metric.c_str(), &end, 10);
        // A tie keeps the earlier row: metrics 600, 100, 100 select the second.
        if (*end != '\0' || (best && m >= best_metric)) {
            continue;
        }
        Uplink uplink;
        uplink.interface = iface;
        const unsigned long g = std::strtoul(gw.c_str(), &end, 16);
        if (*end == '\0' && g != 0) {
            in_addr a{};
            // On a little-endian machine the text 0101C90A becomes the bytes 0A C9 01 01 in
            // memory, the order inet_ntop reads.
            a.s_addr = static_cast<uint32_t>(g);  // the kernel prints the raw network-order word
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) {
                uplink.gateway = text;
            }
        }
        best = std::move(uplink);
        best_metric = m;
    }
    if (best) {
        // Looked up once, for the chosen route, and from the live interfaces even when the routes
        // came in as text.
        best->address = interfaceAddress(best->interface);
    }
    return best;
}

std::string default_route_interface() {
    const std::optional<Uplink> uplink = default_uplink();
    return uplink ? uplink->interface : std::string();
}

BindToDeviceProtector& socket_protector() {
    static BindToDeviceProtector p;
    return p;
}

std::function<bool(int, bool)> make_protect_hook() {
    // A cellular request returns false before the socket is touched.
    return [](int fd, bool cellular) { return !cellular && socket_protector().protect(fd); };
}

}  // namespace zvproxy
