#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zvproxy {

// Keeps a socket out of the tunnel: binds it to the physical interface that
// held the default route before the tunnel came up. A socket that cannot be
// protected must be treated as failed by its owner, never used as it is.
class SocketProtector {
  public:
    virtual ~SocketProtector() = default;
    // True when the socket is now bound to the interface; false (with the
    // reason in `error` when given) otherwise.
    virtual bool protect(int fd, std::string* error = nullptr) = 0;
};

// SO_BINDTODEVICE to the remembered interface.
class BindToDeviceProtector : public SocketProtector {
  public:
    bool protect(int fd, std::string* error = nullptr) override;
    // Called by the interface set-up with the default route's interface, before
    // the tunnel's routes exist; an empty name makes every protect fail.
    void set_interface(const std::string& name);
    std::string interface_name() const;

  private:
    mutable std::mutex mutex_;
    std::string iface_;
};

// Records the descriptors it was asked to protect; answers `result`.
class FakeSocketProtector : public SocketProtector {
  public:
    bool protect(int fd, std::string* error = nullptr) override;
    std::set<int> protected_fds;
    bool result = true;
};

// The interface of the main table's IPv4 default route in the calling thread's
// network namespace (empty when there is none).
std::string default_route_interface();

// The path the engine's protected sockets take: the main table's IPv4
// default route (the one of lowest metric), its gateway, and the first IPv4
// address of its interface, the source the kernel gives a socket bound there.
struct Uplink {
    std::string interface;
    std::string gateway;  // empty for a route without one (a point-to-point link)
    std::string address;  // empty when the interface has no IPv4 address yet
    bool operator==(const Uplink&) const = default;
    // "c0 10.201.1.2 via 10.201.1.1", for the log.
    std::string describe() const;
};

// The uplink of the calling thread's network namespace; none without an IPv4
// default route. `routes` is the text of /proc/net/route, read from the
// thread's namespace when empty.
std::optional<Uplink> default_uplink(const std::string& routes = {});

// The process-wide protector that the set-up feeds and the engine's sockets use.
BindToDeviceProtector& socket_protector();

// The hook in the shape of the engine settings' protect function (descriptor,
// flag): binds through socket_protector(). The flag (a cellular path) is not
// served on this system and makes the protect fail rather than fall back.
std::function<bool(int, bool)> make_protect_hook();

}  // namespace zvproxy
