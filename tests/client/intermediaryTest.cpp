/*
 * Checks how Intermediary passes things on: tun messages by type, packets through direct calls or
 * a bound path, and flows to the session manager of their game. The fakes write the calls they
 * receive into one shared Journal, so routing and order are read from its entries; tests that need
 * an exact count note the journal size first and look at what was added. The later tests cover the
 * quiet-time check, which calls back once if no flow arrives in time and is dropped by a first
 * flow or by clear.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "daemon/client/inputManager.h"
#include "daemon/client/intermediary.h"
#include "daemon/client/pseudoAccelerationCheck.h"
#include "daemon/common/asioTimer.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/session/control/controlSessionManager.h"
#include "tests/client/engineFakes.h"
#include "tests/client/logCapture.h"

namespace zvproxy {
namespace {

using testing::FakeDelegator;
using testing::FakeInput;
using testing::FakeSession;

// transport is an IP protocol number: 17 is UDP, 6 TCP and 1 ICMP. The default tag is the name
// under which the fixture registers its sessions.
EndPointAdapter flowTo(uint8_t transport, const std::string& tag = "tunnel") {
    return EndPointAdapter(boost::asio::ip::make_address_v4("198.51.100.7"), 443, transport, tag, 0, 0);
}

class Hub : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must equal the id of the own manager below, since flows of an unknown game fall back to
        // the configured one.
        ClientConfigure::instance()->gameId = 1024;
        io = std::make_shared<boost::asio::io_context>();
        hub = std::make_shared<Intermediary>();
        delegator = std::make_shared<FakeDelegator>(journal);
        input = std::make_shared<InputManager>(0);
        // Has to come before init, which builds the input through this factory; otherwise kind 0
        // would build a real tunnel input.
        input->setInputFactory(
            [this](InputManager& owner, uint32_t, const std::shared_ptr<boost::asio::io_context>&) {
                return std::make_shared<FakeInput>(owner, journal);
            });
        ASSERT_TRUE(input->init(io));  // no target yet: the interface report goes nowhere
        own = std::make_shared<ControlSessionManager>(1024);
        own->addControlSession("tunnel", std::make_shared<FakeSession>("own", journal));
        other = std::make_shared<ControlSessionManager>(77);
        other->addControlSession("tunnel", std::make_shared<FakeSession>("other", journal));
        hub->setDataProcessDelegator(delegator);
        hub->setInputManager(input);
        hub->addControlSessionManager(own, 1024);
        hub->addControlSessionManager(other, 77);
    }
    void TearDown() override {
        hub->clear();
        ClientConfigure::instance()->resetToDefaults();
    }

    // Declared first and so destroyed last, after the fakes that were constructed with it.
    testing::Journal journal;
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<Intermediary> hub;
    std::shared_ptr<FakeDelegator> delegator;
    std::shared_ptr<InputManager> input;
    std::shared_ptr<ControlSessionManager> own;
    std::shared_ptr<ControlSessionManager> other;
};

TEST_F(Hub, TunMessagesByType) {
    struct Row {
        uint32_t type;
        std::vector<std::string> calls;
    };
    // Connect and error messages reach the configured game's session and not the other one, while
    // a network change goes to the delegator and then to both managers. In that case other (77)
    // comes before own (1024), although own was added first.
    const std::vector<Row> rows = {
        {TUN_CONNECTED, {"own tunConnected"}},
        {RPC_INPUT_READY, {"own tunConnected"}},
        {TUN_ERROR, {"own tunError x"}},
        {RPC_INPUT_FAILED, {"own tunError x"}},
        {PACKET_TO_INPUT, {"input write"}},
        {PACKET_FROM_INPUT, {"delegator packet"}},
        {NETWORK_TO_WIFI, {"delegator basic 0", "other network 0", "own network 0"}},
        {NETWORK_TO_CELLULAR, {"delegator basic 1", "other network 1", "own network 1"}},
        {5, {}},
        {6, {}},
        {10, {}},
    };
    for (const Row& row : rows) {
        testing::Journal fresh;
        // The marker is counted in before, so it separates the rows in the journal without
        // appearing in calls.
        journal.add("--");
        const size_t before = journal.entries().size();
        BufferPtr buffer(new BufferAllocated(reinterpret_cast<const uint8_t*>("x"), 1, 0));
        testing::LogCapture log;
        hub->onTunMessage(row.type, buffer);
        auto all = journal.entries();
        std::vector<std::string> calls(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(calls, row.calls) << row.type;
        if (row.calls.empty()) {
            EXPECT_EQ(log.texts("error"),
                      std::vector<std::string>{"unknow tun message type:" + std::to_string(row.type)});
        }
    }
}

// The input manager posts what it reads with the packet call of its own, and the stack's output leaves
// with its own: each reaches the receiver its message type names, and nothing once the hub is cleared.
TEST_F(Hub, PacketCallsReachTheReceiversOfTheirTypes) {
    input->setTarget(hub);
    BufferPtr packet(new BufferAllocated(reinterpret_cast<const uint8_t*>("x"), 1, 0));
    const size_t before = journal.entries().size();
    input->postPacket(packet);
    hub->onPacketToInput(packet);
    const auto all = journal.entries();
    std::vector<std::string> calls(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"delegator packet", "input write"}));
    // The fixture still holds the input, so it can post after the hub is cleared. Both calls must
    // then end without an entry, leaving the two from before.
    hub->clear();
    input->postPacket(packet);
    hub->onPacketToInput(packet);
    EXPECT_EQ(journal.entries().size(), before + 2);
}

// A packet in pieces reaches an input that writes pieces; one that does not refuses it with nothing done
// (the stack then sends the packet whole), and so does a hub without inputs.
TEST_F(Hub, PacketPiecesReachAnInputThatTakesThem) {
    uint8_t head[40] = {0x45};
    uint8_t data[100] = {};
    PacketPieces packet;
    packet.pieces[0] = head;
    packet.pieces[1] = data;
    packet.count = 2;
    // Has to agree with the pieces: 40 + 100 = 140, the second number in the fake's entry, after
    // the count of 2.
    packet.total = sizeof(head) + sizeof(data);
    auto* fake = dynamic_cast<FakeInput*>(input->input().get());
    ASSERT_NE(fake, nullptr);
    const size_t before = journal.entries().size();
    // A refusal that had already written something would make the data go out twice once the
    // packet is sent whole.
    EXPECT_FALSE(hub->onTunPacketPieces(packet));
    EXPECT_EQ(journal.entries().size(), before);
    fake->takePieces = true;
    EXPECT_TRUE(hub->onTunPacketPieces(packet));
    EXPECT_EQ(journal.entries().back(), "input pieces 2 140");
    hub->clear();
    EXPECT_FALSE(hub->onTunPacketPieces(packet));
}

// Binding hands the input the data plane's entry and the data plane the input's writer; an input with no
// device writer (this one, like the split-flow input) binds the data plane to none, so its packets keep
// coming as messages; clear undoes both.
TEST_F(Hub, BindingThePacketPathHandsEachEndTheOtherAndClearTakesThemBack) {
    struct Writer : PacketWriter {
        bool writePacket(BufferAllocated&) override { return true; }
    };
    struct BindingInput : FakeInput {
        using FakeInput::FakeInput;
        void bindPacketEntry(const std::shared_ptr<PacketEntry>& e) override { entry = e; }
        std::shared_ptr<PacketWriter> packetWriter() const override { return writer; }
        std::shared_ptr<PacketEntry> entry;
        std::shared_ptr<PacketWriter> writer;
    };
    // Binding to no writer is still a call on the delegator, not a skipped step: the count rises
    // to 1 while the writer stays null.
    hub->bindPacketPath();
    EXPECT_EQ(delegator->writerBindings.load(), 1);
    EXPECT_EQ(delegator->deviceWriter, nullptr);

    auto bound = std::make_shared<InputManager>(0);
    bound->setInputFactory(
        [this](InputManager& owner, uint32_t, const std::shared_ptr<boost::asio::io_context>&) {
            return std::make_shared<BindingInput>(owner, journal);
        });
    ASSERT_TRUE(bound->init(io));
    auto* fake = dynamic_cast<BindingInput*>(bound->input().get());
    ASSERT_NE(fake, nullptr);
    // Set before bindPacketPath, which asks the input for its writer at that moment.
    fake->writer = std::make_shared<Writer>();
    hub->setInputManager(bound);
    hub->bindPacketPath();
    // The cast compares the PacketEntry part of the delegator, whose address can differ from that
    // of the whole object.
    EXPECT_EQ(fake->entry.get(), static_cast<PacketEntry*>(delegator.get()));
    EXPECT_EQ(delegator->deviceWriter, fake->writer);

    hub->clear();
    EXPECT_EQ(fake->entry, nullptr);
    EXPECT_EQ(delegator->deviceWriter, nullptr);
    hub->bindPacketPath();  // nothing left to bind
    EXPECT_EQ(fake->entry, nullptr);
}

TEST_F(Hub, FlowsGoToTheirGameWithFallbacks) {
    hub->onDataMessage(flowTo(17), flowTo(17), 77);
    hub->onDataMessage(flowTo(17), flowTo(17), 5);  // unknown game: the configured one serves it
    hub->onDataMessage(flowTo(6), flowTo(6), 5);
    hub->onDataMessage(flowTo(1), flowTo(1), 5);  // no fallback for ICMP
    hub->onDataMessage(flowTo(1), flowTo(1), 77);
    EXPECT_EQ(journal.entries().back(), "other icmp");
    // A manager asks a session that answers empty more than once (its own
    // outTag, the fallback, the walk): count each flow's manager once.
    std::vector<std::string> e;
    for (const auto& entry : journal.entries()) {
        if (e.empty() || e.back() != entry) {
            e.push_back(entry);
        }
    }
    // Four entries also prove that the ICMP flow of game 5 was dropped. Had it fallen back to the
    // configured game, "own icmp" would stand before "other icmp" and push "other udp" out of the
    // tail.
    std::vector<std::string> tail(e.end() - 4, e.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"other udp", "own udp", "own tcp", "other icmp"}));

    testing::LogCapture log;
    EXPECT_EQ(hub->onDataMessage(flowTo(2), flowTo(2), 1024), nullptr);
    EXPECT_EQ(log.texts("error"), std::vector<std::string>{"unknow data message network protocol:0"});

    hub->removeControlSessionManager(77);
    BufferPtr none;
    hub->onTunMessage(NETWORK_TO_CELLULAR, none);
    EXPECT_EQ(journal.entries().back(), "own network 1");
}

TEST_F(Hub, ClearDropsEverythingAndIsIdempotent) {
    hub->clear();
    hub->clear();
    BufferPtr none;
    const size_t before = journal.entries().size();
    hub->onTunMessage(PACKET_FROM_INPUT, none);
    hub->onTunMessage(TUN_CONNECTED, none);
    // 1024 is the configured game, so this flow would be served if its manager had survived clear.
    EXPECT_EQ(hub->onDataMessage(flowTo(17), flowTo(17), 1024), nullptr);
    EXPECT_EQ(journal.entries().size(), before);
}

// ---- the quiet-time check ----

class Quiet : public ::testing::Test {
  protected:
    // Runs the loop until a sentinel well past the quiet time has fired.
    void runPast(uint64_t ticks) {
        // run returns once no work is left, so the sentinel keeps the loop busy for the given
        // ticks even when the check under test has been cancelled and has no timer of its own.
        AsioTimer sentinel(*io);
        sentinel.async_wait_times(ticks, [] {});
        io->run();
        // After run has returned for lack of work the context counts as stopped; without the
        // restart a second runPast would return at once.
        io->restart();
    }
    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    int fired = 0;
};

TEST_F(Quiet, FiresOnceAfterTheQuietTime) {
    auto check = std::make_shared<PseudoAccelerationCheck>(
        io, [this] { ++fired; }, 10);
    runPast(60);
    EXPECT_EQ(fired, 1);
    // A second stretch, three times the quiet time of 10, would show a timer that starts itself
    // again.
    runPast(30);
    EXPECT_EQ(fired, 1);
}

TEST_F(Quiet, AnyFirstFlowEndsTheCheck) {
    // This hub has no managers, and protocol 2 has no handler at all, so the check must end on the
    // flow's arrival and not on its being served.
    for (uint8_t transport : {uint8_t{17}, uint8_t{6}, uint8_t{1}, uint8_t{2}}) {
        auto hub = std::make_shared<Intermediary>();
        hub->setPseudoAccelerationCheck(std::make_shared<PseudoAccelerationCheck>(
            io, [this] { ++fired; }, 20));
        hub->onDataMessage(flowTo(transport), flowTo(transport), 1);
        EXPECT_FALSE(hub->hasPseudoCheck());
        // 80 ticks reach well past the quiet time of 20, so a check that was merely detached from
        // the hub and not stopped would fire here.
        runPast(80);
        EXPECT_EQ(fired, 0) << static_cast<int>(transport);
    }
}

TEST_F(Quiet, ClearBeforeTheQuietTimeReportsNothing) {
    auto hub = std::make_shared<Intermediary>();
    hub->setPseudoAccelerationCheck(std::make_shared<PseudoAccelerationCheck>(
        io, [this] { ++fired; }, 20));
    hub->clear();
    runPast(80);
    EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace zvproxy
