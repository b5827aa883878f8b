#include "daemon/common/outputTransportBase.h"

namespace zvproxy {

OutputTransportBase::~OutputTransportBase() = default;

bool OutputTransportBase::isConnected() {
    return m_connected.load();
}

}  // namespace zvproxy
