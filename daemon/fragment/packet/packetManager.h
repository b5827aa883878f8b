#pragma once

#include "daemon/fragment/reassembly.h"

// Fragment reassembly for the relay UDP and ICMP tunnels.
struct RelayTunnelFragments;
using udpFragment = BasicUdpFragment<RelayTunnelFragments>;
using udpPacket = BasicUdpPacket<RelayTunnelFragments>;
using packetManager = BasicPacketManager<RelayTunnelFragments>;
