// hop-node: one node of a test multi-hop chain. Binds only on loopback or
// inside a network namespace of its own (a test namespace).
//
// usage: hop-node --listen ADDR --control PORT --tcp PORT --udp PORT --id N
//                 [--next ADDR --next-control PORT --next-tcp PORT --next-udp PORT]
//                 [--key HEX32 --iv HEX32] [--user NAME --password TEXT]
//                 [--heartbeat S --max-misses N] [--dns-masq PORT --dns ADDR:PORT]
//                 [--refuse-login] [--no-heartbeat-ack] [--split-frames] [--coalesce]
//                 [--unknown-frame] [--garbled-ack] [--refuse-flows] [--wrong-reply-key]
// Standard input takes commands, one a line: "offline" pushes a forced logout.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "testbed/hop-node/hopNode.h"

namespace {

// True when this process runs in a named network namespace (one that "ip
// netns add" made, as the tests do), never in the host's own.
bool inTestNetworkNamespace() {
    struct stat self {};
    // The stat call follows the proc link to the namespace itself, so the device and inode
    // identify the namespace this process runs in. When it fails the answer is false, which leaves
    // only loopback addresses allowed.
    if (::stat("/proc/self/ns/net", &self) != 0) {
        return false;
    }
    // With an error code, a missing or unreadable directory yields the end iterator instead of an
    // exception, so the loop is skipped and the answer is false.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        struct stat named {};
        // A named namespace is mounted over its entry here, so stat on the entry gives the
        // namespace's own inode. Inode numbers are unique only within one device, so both fields
        // must match.
        if (::stat(entry.path().c_str(), &named) == 0 && named.st_ino == self.st_ino &&
            named.st_dev == self.st_dev) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using zvproxy::hopnode::HopNodeOptions;
    HopNodeOptions options;
    // Both strings wait until the loop ends because the key and the iv are checked as a pair, in
    // whichever order they were given.
    std::string keyHex;
    std::string ivHex;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Taking a value advances the loop's own index, so the value is not read as an option
        // next. For "--id 7" at i = 1, this returns argv[2] and leaves i at 2, and the loop goes
        // on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "hop-node: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        auto port = [&]() { return static_cast<uint16_t>(std::stoi(value())); };
        if (arg == "--listen")
            options.listenAddress = value();
        else if (arg == "--control")
            options.controlPort = port();
        else if (arg == "--tcp")
            options.tcpDataPort = port();
        else if (arg == "--udp")
            options.udpDataPort = port();
        else if (arg == "--id")
            options.nodeId = static_cast<uint32_t>(std::stoul(value()));
        else if (arg == "--next")
            options.nextAddress = value();
        else if (arg == "--next-control")
            options.nextControlPort = port();
        else if (arg == "--next-tcp")
            options.nextTcpDataPort = port();
        else if (arg == "--next-udp")
            options.nextUdpDataPort = port();
        else if (arg == "--key")
            keyHex = value();
        else if (arg == "--iv")
            ivHex = value();
        else if (arg == "--user")
            options.username = value();
        else if (arg == "--password")
            options.password = value();
        else if (arg == "--heartbeat")
            options.heartbeatInterval = static_cast<uint32_t>(std::stoul(value()));
        else if (arg == "--max-misses")
            options.heartbeatMaxTimes = static_cast<uint32_t>(std::stoul(value()));
        else if (arg == "--dns-masq")
            options.dnsMasqPort = port();
        else if (arg == "--dns")
            options.dnsServer = value();
        else if (arg == "--refuse-login")
            options.refuseLogin = true;
        else if (arg == "--no-heartbeat-ack")
            options.withholdHeartbeatAck = true;
        else if (arg == "--split-frames")
            options.splitFrames = true;
        else if (arg == "--coalesce")
            options.coalesceFrames = true;
        else if (arg == "--unknown-frame")
            options.unknownFrameFirst = true;
        else if (arg == "--garbled-ack")
            options.garbledAckFirst = true;
        else if (arg == "--refuse-flows")
            options.refuseFlows = true;
        else {
            std::cerr << "hop-node: unknown argument " << arg << "\n";
            return 2;
        }
    }
    // Giving either option sends both strings to the parser, the one left out as an empty string.
    // With neither given, the options keep their default keys.
    if (!keyHex.empty() || !ivHex.empty()) {
        auto keys = zvproxy::HopChannelKeys::fromHex(keyHex, ivHex);
        if (!keys) {
            std::cerr << "hop-node: --key and --iv take 32 hexadecimal digits each\n";
            return 2;
        }
        options.keys = *keys;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(options.listenAddress, error);
    if (error || (!address.is_loopback() && !inTestNetworkNamespace())) {
        std::cerr << "hop-node: listens only on loopback or inside a test network namespace\n";
        return 2;
    }

    // This must be set before the node is built, since the node receives the options there. The id
    // and address are captured by value, and each line is flushed so a reader on a pipe sees it at
    // once.
    options.log = [id = options.nodeId, at = options.listenAddress](const std::string& line) {
        std::cout << "hop-node " << id << " at " << at << ": " << line << std::endl;
    };
    boost::asio::io_context io;
    zvproxy::hopnode::HopNode node(io, options);
    try {
        node.start();
    } catch (const std::exception& e) {
        // A failed start exits with 1, while bad arguments exit with 2.
        std::cerr << "hop-node: " << e.what() << "\n";
        return 1;
    }
    // The ports come from the node, not the options, because a requested port of 0 becomes a real
    // one only when bound. The line appears after a successful start, so whoever waits for it can
    // connect.
    std::cout << "hop-node " << options.nodeId << " control " << node.controlPort() << " tcp "
              << node.tcpDataPort() << " udp " << node.udpDataPort() << std::endl;

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler runs inside io.run() on the main thread, like the node's own callbacks, so
    // stopping the node here needs no lock. Stopping the context then lets run() return.
    signals.async_wait([&](const boost::system::error_code&, int) {
        node.stop();
        io.stop();
    });
    // The descriptor object closes what it owns, so it gets a duplicate and standard input itself
    // stays open.
    boost::asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    boost::asio::streambuf lines;
    // The function object lets the handler start the next read by name. The captures by reference
    // hold because these locals outlive io.run().
    std::function<void()> readCommand = [&] {
        boost::asio::async_read_until(input, lines, '\n',
                                      [&](const boost::system::error_code& e, std::size_t) {
                                          // End of input ends only the command reading; the node
                                          // runs on until a signal. A last line without a newline
                                          // is not carried out.
                                          if (e) {
                                              return;
                                          }
                                          std::istream in(&lines);
                                          std::string command;
                                          // One read may bring in several lines. getline takes
                                          // just the first and leaves the rest in the buffer,
                                          // where the next read finds them without waiting for new
                                          // input.
                                          std::getline(in, command);
                                          if (command == "offline") {
                                              node.forceOffline();
                                          }
                                          readCommand();
                                      });
    };
    readCommand();
    io.run();
    return 0;
}
