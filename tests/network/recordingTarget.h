#pragma once

// A message target that keeps the numbers of the messages posted to it, in
// their order.

#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/common/messagePost.h"

namespace zvtest {

class RecordingTarget : public zvproxy::IntermediaryBase {
  public:
    void onTunMessage(uint32_t type, zvproxy::BufferPtr&) override { types.push_back(type); }
    std::shared_ptr<zvproxy::OutputTransportBase> onDataMessage(zvproxy::EndPointAdapter,
                                                                zvproxy::EndPointAdapter, uint32_t) override {
        return nullptr;
    }
    std::vector<uint32_t> types;
};

}  // namespace zvtest
