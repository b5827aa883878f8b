#pragma once

#include <mutex>
#include <set>
#include <string>

namespace zvproxy {

// Opens one unit of the layer-3 virtual device.
class TunDevice {
  public:
    virtual ~TunDevice() = default;
    // Opens unit N as "utun<N>". Answers the descriptor, or -1 when the unit is
    // taken (the name is left alone then). Any other failure throws
    // std::system_error.
    virtual int open_unit(unsigned unit, std::string& name) = 0;
    // Whether every packet on the descriptor carries the 4-byte address-family word.
    virtual bool carries_prefix() const = 0;
};

// /dev/net/tun with TUNSETIFF, IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL and the name
// utun<N>; a name in use answers EBUSY and counts as taken. Packets are plain
// IP packets: the device is opened without packet information, so the
// address-family word of the engine's framing is not used on this system
// (carries_prefix() is false and the packet I/O takes its no-prefix path).
// The descriptor is blocking and close-on-exec.
class LinuxTunDevice : public TunDevice {
  public:
    int open_unit(unsigned unit, std::string& name) override;
    bool carries_prefix() const override { return false; }
};

// For tests: a unit is one end of a packet socket pair (SOCK_SEQPACKET); the test keeps the
// other end (peer_fd) to play the kernel's side. Units in `taken` answer -1.
class FakeTunDevice : public TunDevice {
  public:
    ~FakeTunDevice() override;
    int open_unit(unsigned unit, std::string& name) override;
    bool carries_prefix() const override { return prefix; }

    std::set<unsigned> taken;
    bool prefix = false;
    bool fail_with_error = false;
    int peer_fd = -1;
    unsigned attempts = 0;
};

TunDevice& tun_device();
void set_tun_device(TunDevice* device);

}  // namespace zvproxy
