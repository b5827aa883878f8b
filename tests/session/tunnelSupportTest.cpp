// The tunnels' shared socket chores: draining a datagram socket into the
// reading thread's buffers, the waits between connect headers, and the
// descriptor reserve that keeps flows from using up the process's descriptors.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/session/handlerSlot.h"
#include "daemon/session/tunnelSupport.h"

using namespace zvproxy;

namespace {

// Both ends of a local datagram pair; what is written to one end is read from
// the other.
struct DatagramPair {
    int fds[2] = {-1, -1};
    DatagramPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        const int room = 4 << 20;
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    ~DatagramPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void write(const std::string& text) const {
        ASSERT_EQ(::send(fds[0], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    int reader() const { return fds[1]; }
};

std::string textOf(const BufferPtr& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
}

}  // namespace

TEST(DrainDatagrams, DeliversEveryDatagramInOrderAndNeverReusesAKeptBuffer) {
    DatagramPair pair;
    std::vector<std::string> seen;
    std::vector<std::pair<BufferPtr, std::string>> kept;
    auto deliver = [&](BufferPtr& buffer) {
        seen.push_back(textOf(buffer));
        if (seen.size() % 3 == 0) {
            kept.emplace_back(buffer, seen.back());  // held the way a queue of the input holds it
        }
        return true;
    };
    boost::system::error_code error;
    // Below one drain's share: everything is read, and the socket is empty.
    for (int i = 0; i < 40; ++i) {
        pair.write("first-" + std::to_string(i));
    }
    EXPECT_EQ(drainDatagrams(pair.reader(), deliver, error), DrainResult::kEmpty);
    ASSERT_EQ(seen.size(), 40u);
    // More than one drain's share: the first drain leaves the rest for later.
    for (int i = 0; i < 100; ++i) {
        pair.write("second-" + std::to_string(i) + std::string(static_cast<size_t>(i), 'x'));
    }
    EXPECT_EQ(drainDatagrams(pair.reader(), deliver, error), DrainResult::kMore);
    EXPECT_EQ(seen.size(), 40u + kReadPerDrain);
    EXPECT_EQ(drainDatagrams(pair.reader(), deliver, error), DrainResult::kEmpty);
    ASSERT_EQ(seen.size(), 140u);
    EXPECT_EQ(drainDatagrams(pair.reader(), deliver, error), DrainResult::kEmpty);
    EXPECT_FALSE(error);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(seen[static_cast<size_t>(i)], "first-" + std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[static_cast<size_t>(40 + i)],
                  "second-" + std::to_string(i) + std::string(static_cast<size_t>(i), 'x'));
    }
    // Later reads went to other buffers: what was kept still says what it said.
    for (const auto& [buffer, text] : kept) {
        EXPECT_EQ(textOf(buffer), text);
    }
}

// The thread's batch stays ready between drains: a consumer that moves into
// a buffer (takes a header off), keeps one or throws leaves the next drain
// whole buffers, and a kept buffer is the consumer's alone once the drain is
// over.
TEST(DrainDatagrams, EachDrainReadsIntoWholeBuffersWhateverTheDrainBeforeDidWithThem) {
    DatagramPair pair;
    boost::system::error_code error;
    std::vector<std::string> seen;
    BufferPtr kept;
    // A slot read into again without being made whole would show the bytes
    // shifted by what the consumer took off, or cut at the room left.
    auto record = [&](BufferPtr& buffer) { seen.push_back(textOf(buffer)); };
    for (int i = 0; i < 5; ++i) {
        pair.write("one-" + std::to_string(i));
    }
    EXPECT_EQ(drainDatagrams(
                  pair.reader(),
                  [&](BufferPtr& buffer) {
                      record(buffer);
                      buffer->advance(4);  // a tunnel's header, taken off
                      if (seen.size() == 2) {
                          kept = buffer;
                      }
                      return true;
                  },
                  error),
              DrainResult::kEmpty);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->use_count(), 1u);
    EXPECT_EQ(textOf(kept), "1");
    for (int i = 0; i < 5; ++i) {
        pair.write("two-" + std::to_string(i));
    }
    EXPECT_THROW(drainDatagrams(
                     pair.reader(),
                     [&](BufferPtr& buffer) {
                         record(buffer);
                         buffer->advance(2);
                         if (seen.size() == 7) {
                             throw std::runtime_error("consumer failed");
                         }
                         return true;
                     },
                     error),
                 std::runtime_error);
    // The rest of that read went with the failed delivery, as a lost datagram does.
    pair.write(std::string(300, 'w'));
    pair.write("three");
    EXPECT_EQ(drainDatagrams(
                  pair.reader(),
                  [&](BufferPtr& buffer) {
                      record(buffer);
                      return true;
                  },
                  error),
              DrainResult::kEmpty);
    EXPECT_EQ(seen, (std::vector<std::string>{"one-0", "one-1", "one-2", "one-3", "one-4", "two-0", "two-1",
                                              std::string(300, 'w'), "three"}));
    EXPECT_EQ(textOf(kept), "1");
}

// A delivery that drains another socket (a flow's consumer reading a second
// flow) gets buffers of its own: neither drain writes into the other's.
TEST(DrainDatagrams, ADrainInsideADeliveryReadsIntoBuffersOfItsOwn) {
    DatagramPair outer;
    DatagramPair inner;
    boost::system::error_code error;
    for (int i = 0; i < 3; ++i) {
        outer.write("outer-" + std::to_string(i));
        inner.write("inner-" + std::to_string(i));
    }
    std::vector<std::pair<BufferPtr, std::string>> held;
    std::vector<std::string> innerSeen;
    EXPECT_EQ(drainDatagrams(
                  outer.reader(),
                  [&](BufferPtr& buffer) {
                      held.emplace_back(buffer, textOf(buffer));
                      if (held.size() == 1) {
                          boost::system::error_code innerError;
                          EXPECT_EQ(drainDatagrams(
                                        inner.reader(),
                                        [&](BufferPtr& b) {
                                            innerSeen.push_back(textOf(b));
                                            return true;
                                        },
                                        innerError),
                                    DrainResult::kEmpty);
                      }
                      return true;
                  },
                  error),
              DrainResult::kEmpty);
    EXPECT_EQ(innerSeen, (std::vector<std::string>{"inner-0", "inner-1", "inner-2"}));
    ASSERT_EQ(held.size(), 3u);
    for (const auto& [buffer, text] : held) {
        EXPECT_EQ(textOf(buffer), text);
    }
    EXPECT_EQ(held[2].second, "outer-2");
}

TEST(DrainDatagrams, OversizeDatagramIsDroppedAndAStoppingConsumerEndsTheDrain) {
    DatagramPair pair;
    pair.write(std::string(64 * 1024, 'o'));  // more than a frame buffer holds
    pair.write("after");
    pair.write("stop");
    pair.write("left");
    std::vector<std::string> seen;
    boost::system::error_code error;
    const DrainResult result = drainDatagrams(
        pair.reader(),
        [&](BufferPtr& buffer) {
            seen.push_back(textOf(buffer));
            return seen.back() != "stop";
        },
        error);
    EXPECT_EQ(result, DrainResult::kStopped);
    EXPECT_EQ(seen, (std::vector<std::string>{"after", "stop"}));
}

TEST(DrainDatagrams, ABrokenSocketIsReportedAsFailed) {
    boost::system::error_code error;
    EXPECT_EQ(drainDatagrams(
                  -1, [](BufferPtr&) { return true; }, error),
              DrainResult::kFailed);
    EXPECT_TRUE(error);
}

TEST(ConnectRetryPlan, WaitsDoubleUpToTheLongest) {
    const ConnectRetryPlan standard;
    const std::vector<uint32_t> waits = {standard.waitAfter(1), standard.waitAfter(2), standard.waitAfter(3),
                                         standard.waitAfter(4), standard.waitAfter(5), standard.waitAfter(8)};
    EXPECT_EQ(waits, (std::vector<uint32_t>{250, 500, 1000, 2000, 2000, 2000}));
    // The whole wait before a silent relay's flow is given up stays bounded.
    uint32_t total = 0;
    for (uint32_t n = 1; n <= standard.sends; ++n) {
        total += standard.waitAfter(n);
    }
    EXPECT_LT(total, 15000u);
    const ConnectRetryPlan odd{30, 100, 5};
    EXPECT_EQ(odd.waitAfter(1), 30u);
    EXPECT_EQ(odd.waitAfter(2), 60u);
    EXPECT_EQ(odd.waitAfter(3), 100u);
}

// A process without a free descriptor cannot even report its trouble (under
// the sanitizers it is not even able to check a virtual call then). Flow
// sockets stop short of that: the refused one is closed again, and the
// descriptors left serve everything else.
TEST(FlowSockets, LeaveADescriptorReserveFree) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> sockets;
    std::string refusal;
    for (int i = 0; i < 200 && refusal.empty(); ++i) {
        auto socket = std::make_unique<boost::asio::ip::udp::socket>(io);
        try {
            openFlowSocket(*socket, boost::asio::ip::udp::v4());
            EXPECT_TRUE(socket->is_open());
            if (::getuid() == 0 && i == 0) {
                // Room for a burst (the kernel reports twice what was set).
                int room = 0;
                socklen_t length = sizeof room;
                ::getsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &room, &length);
                EXPECT_GE(room, kFlowReceiveBuffer);
            }
            sockets.push_back(std::move(socket));
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(),
                      boost::system::errc::make_error_code(boost::system::errc::too_many_files_open));
            refusal = e.what();
        }
    }
    EXPECT_FALSE(refusal.empty());
    EXPECT_GT(sockets.size(), 50u);
    // The reserve is still there for the rest of the process: errors can be
    // raised and reported, files opened.
    try {
        throw std::runtime_error("still reported");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "still reported");
    }
    std::vector<int> spare;
    for (unsigned i = 0; i < descriptorReserve() / 2; ++i) {
        const int fd = ::dup(0);
        EXPECT_GE(fd, 0) << i;
        if (fd >= 0) {
            spare.push_back(fd);
        }
    }
    for (int fd : spare) {
        ::close(fd);
    }
    sockets.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

namespace {

// A wait's handler that keeps its owner (here a counter) and names the slot.
struct SlotWait {
    using allocator_type = HandlerSlot<256>::Allocator<void>;
    std::shared_ptr<int> owner;
    HandlerSlot<256>* slot;
    allocator_type get_allocator() const noexcept { return allocator_type(slot); }
    void operator()(const boost::system::error_code& error) const { *owner += error ? 100 : 1; }
};

}  // namespace

// A socket's pending wait lives in its owner's slot; a second wait while the
// first is pending, and one left when the socket closes, still complete.
TEST(HandlerSlot, HoldsTheSocketsPendingWait) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket receiver(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
    HandlerSlot<256> slot;
    auto count = std::make_shared<int>(0);
    receiver.async_wait(boost::asio::ip::udp::socket::wait_read, SlotWait{count, &slot});
    EXPECT_TRUE(slot.inUse());
    receiver.async_wait(boost::asio::ip::udp::socket::wait_read, SlotWait{count, &slot});
    const char byte = 1;
    sender.send_to(boost::asio::buffer(&byte, 1), receiver.local_endpoint());
    io.run();
    io.restart();
    EXPECT_EQ(*count, 2);
    EXPECT_FALSE(slot.inUse());

    receiver.async_wait(boost::asio::ip::udp::socket::wait_read, SlotWait{count, &slot});
    char drained = 0;
    receiver.receive(boost::asio::buffer(&drained, 1));
    receiver.async_wait(boost::asio::ip::udp::socket::wait_read, SlotWait{count, &slot});
    EXPECT_TRUE(slot.inUse());
    receiver.close();
    io.run();
    EXPECT_EQ(*count, 202);
    EXPECT_FALSE(slot.inUse());
    EXPECT_EQ(count.use_count(), 1);
}
