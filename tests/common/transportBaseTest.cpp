/*
 * Checks what the transport base classes answer when a subclass adds almost nothing, and how
 * KeptData queues datagrams that a receiver refuses. The stubs fill in the required overrides with
 * empty bodies, so the default answers come from the bases. The KeptData tests drive a callback
 * whose return value of 0 means refused, and identify each datagram by its single payload byte.
 */
#include <gtest/gtest.h>

#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/inputTransportBase.h"
#include "daemon/common/outputTransportBase.h"

namespace zvproxy {
namespace {

using boost::asio::ip::make_address_v4;

// Overriding the one-argument upload() would hide the base's two-argument overload, so the using
// declaration brings it back for the test to call.
class StreamInput : public InputTransportBase {
  public:
    using InputTransportBase::upload;
    uint64_t send(BufferPtr, std::shared_ptr<EndPointAdapter>) override { return 0; }
    uint64_t upload(BufferPtr) override { return 0; }
    void close() override { m_closed = true; }
    std::string describe() override { return std::string(); }
};

class IdleOutput : public OutputTransportBase {
  public:
    using OutputTransportBase::OutputTransportBase;
    uint64_t send(BufferPtr, std::shared_ptr<EndPointAdapter>) override { return 0; }
    uint64_t recv(BufferPtr) override { return 0; }
    void asyncSend(BufferPtr, AsyncIoHandler) override {}
    void asyncRecv(BufferPtr, AsyncIoHandler) override {}
    void startReceive(BufferPtr) override {}
    void idle() override {}
    void switchBasicFlow(uint8_t) override {}
    void cancel() override {}
    void close() override {}
    int32_t socketHandle() override { return -1; }
    std::string describe() override { return "udp:"; }
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }
};

BufferPtr tagged(uint8_t tag) {
    BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), 4);
    buffer->append(&tag, 1);
    return buffer;
}

TEST(TransportBase, Defaults) {
    StreamInput input;
    EXPECT_EQ(input.upload(tagged(1), nullptr), 0u);
    EXPECT_EQ(input.handle(), -1);
    EXPECT_FALSE(input.isClosed());
    input.abort();
    input.cancel();
    input.flush();
    EXPECT_FALSE(input.getSession());

    IdleOutput output(EndPointAdapter(make_address_v4("1.2.3.4"), 80, 6, "tunnel", 0, 0));
    EXPECT_FALSE(output.isConnected());
    EXPECT_EQ(output.getType(), "local");
    EXPECT_EQ(output.getMtu(), 1500);
    EXPECT_FALSE(output.isScramble());
    EXPECT_TRUE(output.getOptions().empty());
    EXPECT_EQ(output.getRemoteEndPoint().toString(), "1.2.3.4:80");
}

TEST(KeptData, KeepsInOrderAndFlushesUntilRefused) {
    std::vector<uint8_t> delivered;
    bool open = false;
    size_t budget = 100;
    // The callback captures by reference, so changing open or budget between calls changes what
    // the next offer or flush meets.
    KeptData::Pass pass = [&](const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) -> uint64_t {
        if (!open || budget == 0) {
            return 0;
        }
        --budget;
        delivered.push_back(buffer->c_data()[0]);
        return 1;
    };
    KeptData kept;
    // Refused while open is false, so datagram 1 is kept and the offer reports 0.
    EXPECT_EQ(kept.offer(pass, tagged(1), nullptr), 0u);
    open = true;
    // Something is kept: a newer datagram waits behind it instead of overtaking.
    EXPECT_EQ(kept.offer(pass, tagged(2), nullptr), 0u);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(kept.size(), 2u);

    // With room for one, the flush delivers 1, is refused on 2 and stops, leaving 2 at the head of
    // the queue.
    budget = 1;
    kept.flush(pass);
    EXPECT_EQ(delivered, (std::vector<uint8_t>{1}));
    EXPECT_EQ(kept.size(), 1u);
    budget = 100;
    kept.flush(pass);
    EXPECT_EQ(delivered, (std::vector<uint8_t>{1, 2}));
    // The queue is empty again, so datagram 3 goes straight through and the callback's 1 is
    // returned.
    EXPECT_EQ(kept.offer(pass, tagged(3), nullptr), 1u);
    EXPECT_EQ(delivered, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(KeptData, BoundedWhileNothingIsTaken) {
    KeptData::Pass refuse = [](const BufferPtr&, const std::shared_ptr<EndPointAdapter>&) -> uint64_t {
        return 0;
    };
    // Five offers against a limit of 3 leave three kept and two counted as dropped; which ones
    // survive is not checked here.
    KeptData kept(3);
    for (uint8_t i = 0; i < 5; ++i) {
        kept.offer(refuse, tagged(i), nullptr);
    }
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.dropped(), 2u);
}

}  // namespace
}  // namespace zvproxy
