#include "platform/tundev/tunDevice.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zvproxy {

int LinuxTunDevice::open_unit(unsigned unit, std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open(/dev/net/tun)");
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
    const std::string want = "utun" + std::to_string(unit);
    std::strncpy(ifr.ifr_name, want.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        const int e = errno;
        ::close(fd);
        if (e == EBUSY || e == EEXIST)
            return -1;
        throw std::system_error(e, std::generic_category(), "ioctl(TUNSETIFF " + want + ")");
    }
    name = ifr.ifr_name;
    return fd;
}

FakeTunDevice::~FakeTunDevice() {
    if (peer_fd >= 0)
        ::close(peer_fd);
}

int FakeTunDevice::open_unit(unsigned unit, std::string& name) {
    ++attempts;
    if (fail_with_error)
        throw std::system_error(EPERM, std::generic_category(), "open(/dev/net/tun)");
    if (taken.count(unit))
        return -1;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    if (peer_fd >= 0)
        ::close(peer_fd);
    peer_fd = sv[1];
    name = "utun" + std::to_string(unit);
    return sv[0];
}

namespace {
std::atomic<TunDevice*> g_device{nullptr};
}

TunDevice& tun_device() {
    static LinuxTunDevice linux_device;
    TunDevice* d = g_device.load();
    return d ? *d : linux_device;
}

void set_tun_device(TunDevice* device) {
    g_device.store(device);
}

}  // namespace zvproxy
