#pragma once

// The engine's user-space TCP/IP stack in one include: buffers and the interface, IPv4/ICMP/IPv6, UDP and
// raw control blocks, TCP.

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/lwipBase.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
