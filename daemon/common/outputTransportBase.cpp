#include "daemon/common/outputTransportBase.h"

#include <algorithm>
#include <cstring>

namespace zvproxy {

OutputTransportBase::~OutputTransportBase() = default;

void OutputTransportBase::holdOptions(std::span<const uint8_t> options) {
    if (options.empty()) {
        m_options.reset();
        m_optionsSize = 0;
        return;
    }
    // Only this thread's outputs see the list, and it is never written once made.
    thread_local std::shared_ptr<const uint8_t[]> last;
    thread_local size_t lastSize = 0;
    if (!last || lastSize != options.size() || !std::equal(options.begin(), options.end(), last.get())) {
        std::shared_ptr<uint8_t[]> made = std::make_shared_for_overwrite<uint8_t[]>(options.size());
        std::memcpy(made.get(), options.data(), options.size());
        last = std::move(made);
        lastSize = options.size();
    }
    m_options = last;
    m_optionsSize = static_cast<uint32_t>(options.size());
}

bool OutputTransportBase::isConnected() {
    return m_connected.load();
}

}  // namespace zvproxy
