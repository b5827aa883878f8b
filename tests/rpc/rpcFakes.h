#pragma once

// Stand-ins around the loopback inputs: an output transport that records what
// it is given and can answer, a message target that hands each new flow such
// an output, and an io_context driven until a condition holds.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/messagePost.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/common/session.h"

namespace rpctest {

using zvproxy::BufferPtr;
using zvproxy::EndPointAdapter;

inline BufferPtr bufferOf(const std::string& bytes) {
    BufferPtr b = zvproxy::newFrameBuffer(zvproxy::BufferManager::getFrame());
    if (!bytes.empty()) {
        std::memcpy(b->write_alloc(bytes.size()), bytes.data(), bytes.size());
    }
    return b;
}

class FakeOutput : public zvproxy::OutputTransportBase {
  public:
    explicit FakeOutput(const EndPointAdapter& remote) : OutputTransportBase(remote) {}

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override {
        const size_t size = std::min(buffer ? buffer->size() : 0, takesAtMost);
        if (refuse) {
            return 0;
        }
        received += std::string(reinterpret_cast<const char*>(buffer->c_data()), size);
        datagrams.emplace_back(reinterpret_cast<const char*>(buffer->c_data()), size);
        endPoints.push_back(endPoint);
        return size > countsShortBy ? size - countsShortBy : size;
    }
    uint64_t recv(BufferPtr) override { return 0; }
    void asyncSend(BufferPtr, zvproxy::AsyncIoHandler) override {}
    void asyncRecv(BufferPtr, zvproxy::AsyncIoHandler) override {}
    void startReceive(BufferPtr) override { resumes++; }
    void idle() override {}
    void switchBasicFlow(uint8_t) override {}
    void cancel() override { cancelled++; }
    void close() override { closed++; }
    int32_t socketHandle() override { return -1; }
    std::string describe() override { return "fake"; }
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    // An answer from the far side towards the local peer.
    void answer(const std::string& bytes, std::shared_ptr<EndPointAdapter> from = nullptr) {
        if (auto session = getSession()) {
            session->sendToInput(bufferOf(bytes), std::move(from));
        }
    }

    bool refuse = false;
    // Of each buffer only this many bytes are taken, as a stream socket takes part of a write.
    size_t takesAtMost = std::numeric_limits<size_t>::max();
    // The count answered is this much below the bytes taken, as an output that counts payload bytes only
    // (a datagram is still sent whole).
    uint64_t countsShortBy = 0;
    std::string received;
    std::vector<std::string> datagrams;
    std::vector<std::shared_ptr<EndPointAdapter>> endPoints;
    int resumes = 0;
    int cancelled = 0;
    int closed = 0;
};

class FakeTarget : public zvproxy::IntermediaryBase {
  public:
    struct Flow {
        EndPointAdapter destination;
        EndPointAdapter source;
        uint32_t gameId;
        std::shared_ptr<FakeOutput> output;
    };

    void onTunMessage(uint32_t type, BufferPtr& buffer) override {
        tunMessages.push_back(type);
        tunTexts.emplace_back(
            buffer ? std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size())
                   : std::string());
    }
    std::shared_ptr<zvproxy::OutputTransportBase> onDataMessage(EndPointAdapter flow, EndPointAdapter peer,
                                                                uint32_t gameId) override {
        auto out = refuse ? nullptr : std::make_shared<FakeOutput>(flow);
        if (out) {
            out->refuse = outputsRefuse;
        }
        flows.push_back({flow, peer, gameId, out});
        return out;
    }

    bool refuse = false;
    // Each new flow's output takes nothing until told otherwise (it is not connected yet).
    bool outputsRefuse = false;
    std::vector<uint32_t> tunMessages;
    std::vector<std::string> tunTexts;
    std::vector<Flow> flows;
};

// Runs the loop until done() holds or the time-out passes; answers done().
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace rpctest
