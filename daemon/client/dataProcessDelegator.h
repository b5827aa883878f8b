#pragma once

#include <cstdint>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/messagePost.h"

namespace zvproxy {

// The data plane behind the packet input: the user-space stack in TUN mode,
// the loopback divert inputs in divert mode. Engine thread only.
class DataProcessDelegator : public MessagePost {
  public:
    virtual ~DataProcessDelegator() = default;

    virtual void inputPacket(BufferPtr& packet) = 0;
    // May throw std::runtime_error when the data plane cannot start.
    virtual void init() = 0;
    virtual void stop() = 0;
    virtual bool setDivertConfig(const std::string& text) = 0;
    virtual bool addGameDivert(const std::string& text) = 0;
    virtual bool deleteGameDivert(const std::string& text) = 0;
    virtual void closeRemotePorts(const std::string& text) = 0;
    virtual void switchBasicFlow(bool cellular) = 0;
    virtual std::string routeForPacket(const uint8_t* packet, uint32_t length) = 0;
};

}  // namespace zvproxy
