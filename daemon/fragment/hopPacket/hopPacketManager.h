#pragma once

#include "daemon/fragment/reassembly.h"

// Fragment reassembly for the hop and multi-link tunnels.
struct HopTunnelFragments;
using HopUdpFragment = BasicUdpFragment<HopTunnelFragments>;
using HopUdpPacket = BasicUdpPacket<HopTunnelFragments>;
using HopPacketManager = BasicPacketManager<HopTunnelFragments>;
