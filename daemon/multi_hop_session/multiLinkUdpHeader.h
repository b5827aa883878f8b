#pragma once

// A multi-link flow's datagrams use the hop UDP header with its sequence
// field, its framing and reader: all of it lives with the hop codec.
#include "daemon/multi_hop_session/hopUdpHeader.h"
