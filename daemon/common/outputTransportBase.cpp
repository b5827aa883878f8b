/*
 * Keeps an output's option bytes and derives its type name from them. Up to 40 bytes lie in the
 * object and a longer list behind a shared pointer in the same union, with m_optionsSize telling
 * which member is live, so size and storage must change together. A name taken from the options is
 * held as an offset and length into the list, not as text.
 */
#include "daemon/common/outputTransportBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "daemon/common/optionInfo.h"

namespace zvproxy {

OutputTransportBase::~OutputTransportBase() {
    // A union does not destroy its members, so the reference is dropped by hand.
    if (sharesOptions()) {
        m_sharedOptions.~shared_ptr();
    }
}

void OutputTransportBase::copyOptions(std::span<const uint8_t> options) {
    // Kept to the end: `options` may be bytes of the list held before.
    std::shared_ptr<const uint8_t[]> previous;
    if (sharesOptions()) {
        previous = std::move(m_sharedOptions);
        m_sharedOptions.~shared_ptr();
    }
    m_optionsSize = 0;
    if (m_typeSource == TypeSource::Options) {
        m_typeSource = TypeSource::Local;  // its record was in the list given up
    }
    options = options.first(std::min<size_t>(options.size(), UINT16_MAX));
    if (options.size() <= kInlineOptions) {
        if (!options.empty()) {
            // The source may be the inline array itself, so the ranges can overlap.
            std::memmove(m_inlineOptions, options.data(), options.size());
        }
        m_optionsSize = static_cast<uint16_t>(options.size());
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
    // No shared pointer lives in the union at this point, so one is constructed in place;
    // assigning would treat leftover inline bytes as a pointer.
    new (&m_sharedOptions) std::shared_ptr<const uint8_t[]>(last);
    m_optionsSize = static_cast<uint16_t>(options.size());
}

void OutputTransportBase::holdOptions(std::span<const uint8_t> options) {
    copyOptions(options);
    // Walks the held copy, not the argument, because setTypeFromOptions measures offsets from its
    // start; with several outTag records a later one replaces the earlier.
    OptionInfo::forEachRecord(getOptions(), [this](uint8_t type, std::span<const uint8_t> value) {
        if (type == OptionInfo::kOutTag) {
            setTypeFromOptions(value);
        }
    });
}

void OutputTransportBase::setTypeFromOptions(std::span<const uint8_t> value) {
    const auto at = static_cast<size_t>(value.data() - getOptions().data());
    if (at > UINT8_MAX || value.size() > UINT8_MAX) {
        return;  // beyond what a one-byte place can name (never in a list the relay takes)
    }
    m_typeOffset = static_cast<uint8_t>(at);
    m_typeSize = static_cast<uint8_t>(value.size());
    m_typeSource = TypeSource::Options;
}

std::string_view OutputTransportBase::typeName() const {
    switch (m_typeSource) {
        case TypeSource::Tunnel:
            return "tunnel";
        case TypeSource::Options:
            // The view points into the held list, so it is good only until the options are
            // replaced or the output is destroyed.
            return {reinterpret_cast<const char*>(getOptions().data()) + m_typeOffset, m_typeSize};
        case TypeSource::Local:
            break;
    }
    return "local";
}

bool OutputTransportBase::isConnected() {
    return m_connected.load();
}

}  // namespace zvproxy
