/*
 * Opens a layer-3 virtual device unit named utun<N>, on Linux through /dev/net/tun and in tests as
 * one end of a socket pair. On Linux, open_unit tries the form with the virtio-net header first
 * and opens the unit plain when open_framed answers -2; a taken unit answers -1 and leaves the
 * name alone. The caller owns the descriptor it gets. ProcessDevice keeps the device the process
 * uses, and set_tun_device swaps it.
 */
#include "platform/tundev/tunDevice.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/processWide.h"

namespace zvproxy {

namespace {
// The header without the receive-buffer count (struct virtio_net_hdr).
constexpr int kVnetHeaderSize = 10;

// Sets the device's transmit queue (the packets the kernel holds for our reads) to `length`; the device
// keeps its own length when that fails.
void set_tx_queue_length(const char* name, int length) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifreq ifr{};
    // At most 15 of the 16 name bytes are copied into the zeroed struct, so the name stays
    // NUL-terminated.
    std::memcpy(ifr.ifr_name, name, std::min<size_t>(std::strlen(name), IFNAMSIZ - 1));
    ifr.ifr_qlen = length;
    (void)::ioctl(fd, SIOCSIFTXQLEN, &ifr);
    ::close(fd);
}

bool host_is_little_endian() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t*>(&probe) == 1;
}
}  // namespace

int LinuxTunDevice::open_framed(unsigned unit, std::string& name, bool vnet) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open(/dev/net/tun)");
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | (vnet ? IFF_VNET_HDR : 0));
    const std::string want = "utun" + std::to_string(unit);
    std::strncpy(ifr.ifr_name, want.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // Saved first, because close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (e == EBUSY || e == EEXIST)
            return -1;
        if (vnet && e == EINVAL)
            return -2;  // this kernel has no virtio-net header: the caller opens it plain
        throw std::system_error(e, std::generic_category(), "ioctl(TUNSETIFF " + want + ")");
    }
    if (vnet) {
        int hdr = kVnetHeaderSize;
        int le = 1;
        // A kernel that refuses TUNSETVNETLE is no obstacle on a little-endian host, where the
        // header is in that order anyway. After any other failure the close removes the new
        // interface, so the plain open can take the same name.
        if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 ||
            (::ioctl(fd, TUNSETVNETLE, &le) < 0 && !host_is_little_endian()) ||
            ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) < 0) {
            ::close(fd);
            return -2;
        }
    }
    set_tx_queue_length(ifr.ifr_name, LinuxTunDevice::kTxQueueLength);
    name = ifr.ifr_name;
    return fd;
}

int LinuxTunDevice::open_unit(unsigned unit, std::string& name) {
    if (offload_) {
        const int fd = open_framed(unit, name, true);
        if (fd != -2) {
            // A taken unit (-1) ends the attempt here too, with vnet_ false; only -2 goes on to
            // the plain open.
            vnet_ = fd >= 0;
            return fd;
        }
    }
    vnet_ = false;
    const int fd = open_framed(unit, name, false);
    return fd == -2 ? -1 : fd;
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
    // Only the peer of the newest unit is kept, so opening a second unit closes the first one's
    // far end.
    if (peer_fd >= 0)
        ::close(peer_fd);
    peer_fd = sv[1];
    name = "utun" + std::to_string(unit);
    return sv[0];
}

using ProcessDevice = ProcessWide<TunDevice, LinuxTunDevice>;

LinuxTunDevice& linux_tun_device() {
    return ProcessDevice::platform();
}

TunDevice& tun_device() {
    return ProcessDevice::get();
}

void set_tun_device(TunDevice* device) {
    ProcessDevice::replace(device);
}

}  // namespace zvproxy
