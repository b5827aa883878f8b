#pragma once

#include <boost/asio/io_context.hpp>
#include <thread>
#include <utility>

#include "testbed/hop-node/hopNode.h"

namespace zvproxy::hopnode {

// A test hop node started on a thread of its own, for a test that talks to it from another; stopped with it.
struct HopNodeThread {
    boost::asio::io_context io;
    HopNode node;
    std::thread thread;

    explicit HopNodeThread(HopNodeOptions options) : node(io, std::move(options)) {
        node.start();
        thread = std::thread([this] { io.run(); });
    }
    ~HopNodeThread() {
        io.stop();
        thread.join();
        node.stop();
    }
    HopNodeThread(const HopNodeThread&) = delete;
    HopNodeThread& operator=(const HopNodeThread&) = delete;
};

}  // namespace zvproxy::hopnode
