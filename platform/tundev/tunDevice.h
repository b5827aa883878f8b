#pragma once

#include <atomic>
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
    // Whether every packet on the unit opened last carries the 10-byte virtio-net header (checksum and
    // segmentation offload, see LinuxTunDevice).
    virtual bool vnet_header() const { return false; }
};

// /dev/net/tun with TUNSETIFF, IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL and the name
// utun<N>; a name in use answers EBUSY and counts as taken. Packets are IP
// packets without packet information, so the address-family word of the
// engine's framing is not used on this system (carries_prefix() is false and
// the packet I/O takes its no-prefix path).
//
// The framing is chosen here, once per unit: with offload on (the default)
// the unit is opened with IFF_VNET_HDR, a 10-byte little-endian virtio-net
// header (TUNSETVNETHDRSZ, TUNSETVNETLE) and TUNSETOFFLOAD TUN_F_CSUM |
// TUN_F_TSO4, so the kernel hands over TCP segments of up to 64 KiB with
// their checksum left partial, and takes such segments and partial checksums
// from us. When the kernel refuses any of it, or offload is off, the unit is
// opened plain: bare IP packets of at most the MTU, as the tests of the plain
// path use. vnet_header() tells the packet I/O which one it got.
// The descriptor is blocking and close-on-exec.
//
// The unit's transmit queue (the packets the game sent that wait for the
// engine's reads) holds kTxQueueLength packets instead of the device's 500:
// a burst of a game's datagrams that meets the engine's thread busy for a few
// milliseconds (the answers of other flows, a loaded machine) waits there
// rather than being dropped.
class LinuxTunDevice : public TunDevice {
  public:
    static constexpr int kTxQueueLength = 4096;

    int open_unit(unsigned unit, std::string& name) override;
    bool carries_prefix() const override { return false; }
    bool vnet_header() const override { return vnet_; }
    void set_offload(bool on) { offload_ = on; }
    bool offload() const { return offload_; }

  private:
    int open_framed(unsigned unit, std::string& name, bool vnet);
    std::atomic<bool> offload_{true};
    std::atomic<bool> vnet_{false};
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
// The system's device, whatever set_tun_device installed (its offload switch lives there).
LinuxTunDevice& linux_tun_device();

}  // namespace zvproxy
