#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <mutex>

#include <boost/asio/post.hpp>

#include "daemon/tun/optionText.h"
#include "daemon/tun/tunLog.h"
#include "daemon/tun_client/tunClientWrapper.h"
#include "daemon/tun_client/tunIO.h"
#include "platform/command/commandRunner.h"
#include "platform/dynstore/dynamicStore.h"
#include "platform/tundev/tunDevice.h"
#include "tests/common/countingAllocator.h"

using namespace zvproxy;
using namespace std::chrono_literals;

namespace {

struct Events : TunInputEvents {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::pair<uint32_t, std::string>> errors;
    int connected = 0;
    // Packets held on to, as the engine holds one it cannot pass on yet.
    bool keep = false;
    std::vector<BufferPtr> kept;
    // Called with each packet's index once it is recorded.
    std::function<void(size_t)> onEach;
    void onTunPacket(BufferPtr& p) override {
        zvtest::DoNotCountHere bookkeeping;
        packets.emplace_back(p->c_data(), p->c_data() + p->size());
        if (keep)
            kept.push_back(p);
        if (onEach)
            onEach(packets.size() - 1);
    }
    void onTunConnected(TunClient&) override { ++connected; }
    void onTunError(uint32_t code, const std::string& text, bool) override {
        errors.emplace_back(code, text);
    }
};

struct Log {
    Log() {
        tun_log_set_observer([this](int, const std::string& t) {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(t);
        });
    }
    ~Log() { tun_log_set_observer({}); }
    size_t index_of(const std::string& prefix) {
        std::lock_guard<std::mutex> l(m);
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(prefix) != std::string::npos)
                return i;
        return std::string::npos;
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> l(m);
        size_t n = 0;
        for (auto& s : lines)
            n += s.rfind(prefix, 0) == 0;
        return n;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

std::vector<uint8_t> ipv4_packet(size_t len = 28) {
    std::vector<uint8_t> p(len, 0);
    p[0] = 0x45;
    p[9] = 17;
    return p;
}

// A packet that carries its number, so that order and loss show: TCP unless another protocol is given.
std::vector<uint8_t> numbered_packet(size_t number, size_t len = 40, uint8_t protocol = 6) {
    std::vector<uint8_t> p = ipv4_packet(len);
    p[4] = static_cast<uint8_t>(number >> 8);
    p[5] = static_cast<uint8_t>(number);
    p[9] = protocol;
    return p;
}

class SessionFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        set_command_runner(&runner);
        set_dynamic_store(&store);
        set_tun_device(&device);
        store.put("State:/Network/Global/IPv4", {{"PrimaryInterface", std::string("eth0")},
                                                 {"PrimaryService", std::string("eth0")},
                                                 {"Router", std::string("192.168.1.1")}});
        io = std::make_shared<boost::asio::io_context>();
        wrapper.reset(new MyTunClient(io, events));
        config.reset(new TunMac::ClientConfig());
        config->tun_prop.session_name = "just for the test";
        config->tun_prop.mtu = 1500;
        config->frame = wrapper->frame;
        config->stats = wrapper->stats;
        wrapper->config = config;
        wrapper->tun_client = config->new_client(*io, *wrapper);
    }
    void TearDown() override {
        if (wrapper && wrapper->tun_client)
            wrapper->tun_client->stop_session();
        io->poll();
        wrapper.reset();
        config.reset();
        io.reset();
        set_command_runner(nullptr);
        set_dynamic_store(nullptr);
        set_tun_device(nullptr);
    }
    void start(const std::string& text = build_tun_option_text("10.10.10.1", "10.10.10.1", "10.10.10.2",
                                                               "255.255.255.0")) {
        wrapper->tun_client->start_session(OptionList::parse_text(text), IP::Addr::parse("192.168.5.1"));
    }
    // Runs the I/O context until the condition holds (bounded).
    bool run_until(const std::function<bool()>& cond) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io->run_one_for(50ms);
            if (io->stopped())
                io->restart();
        }
        return true;
    }
    void peer_send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(device.peer_fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    std::vector<uint8_t> peer_recv() {
        std::vector<uint8_t> b(4096);
        const ssize_t n = ::recv(device.peer_fd, b.data(), b.size(), MSG_DONTWAIT);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

    FakeCommandRunner runner;
    MemoryDynamicStore store;
    FakeTunDevice device;
    Events events;
    std::shared_ptr<boost::asio::io_context> io;
    RCPtr<MyTunClient> wrapper;
    TunMac::ClientConfig::Ptr config;
};

}  // namespace

TEST_F(SessionFixture, StartReportsInOrderAndAnswersAddresses) {
    EXPECT_EQ(wrapper->tun_client->device_name(), "UNDEF_TUN");
    BufferAllocated early(ipv4_packet().data(), 28, 0);
    EXPECT_FALSE(wrapper->tun_client->send_packet(early));
    Log log;
    start();
    EXPECT_EQ(events.connected, 1);
    EXPECT_TRUE(events.errors.empty());
    const size_t a = log.index_of("TunPersist: short-term connection scope"),
                 b = log.index_of("TunPersist: new tun context"), c = log.index_of("CAPTURED OPTIONS:\n"),
                 d = log.index_of("ip link set dev utun0 down"), e = log.index_of("**** SAS RESET=");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_LT(d, e);
    EXPECT_NE(e, std::string::npos);
    EXPECT_EQ(wrapper->tun_client->device_name(), "utun0");
    EXPECT_EQ(wrapper->tun_client->tunnel_ip4(), "10.10.10.2");
    EXPECT_EQ(wrapper->tun_client->gateway_ip4(), "10.10.10.1");
    EXPECT_EQ(wrapper->tun_client->tunnel_ip6(), "");
    EXPECT_EQ(wrapper->tun_client->gateway_ip6(), "");
    EXPECT_EQ(wrapper->tun_client->device_index(), "");

    // A second start does nothing, also after stop; stop reverts once.
    const size_t calls = runner.calls().size();
    start();
    EXPECT_EQ(device.attempts, 1u);
    wrapper->tun_client->stop_session();
    const size_t after_stop = runner.calls().size();
    EXPECT_GT(after_stop, calls);
    EXPECT_LT(log.index_of("ip route del 6.6.6.6/32"), log.index_of("**** SAS CLOSE obj="));
    wrapper->tun_client->stop_session();
    start();
    EXPECT_EQ(runner.calls().size(), after_stop);
    EXPECT_EQ(events.connected, 1);
    EXPECT_FALSE(wrapper->tun_client->send_packet(early));
}

TEST_F(SessionFixture, StartFailuresCarryTheirCodes) {
    start("topology subnet,route 1.0.0.0/8");
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0].first, 17u);
    EXPECT_EQ(events.errors[0].second, "tun_prop_error: one of ifconfig or ifconfig-ipv6 must be specified");
    EXPECT_EQ(device.attempts, 0u);
    EXPECT_EQ(events.connected, 0);

    // The wrapper passes only the first error on; a fresh wrapper shows code 18.
    Events second;
    RCPtr<MyTunClient> w2(new MyTunClient(io, second));
    w2->config = config;
    w2->tun_client = config->new_client(*io, *w2);
    for (unsigned u = 0; u < 256; ++u)
        device.taken.insert(u);
    Log log;
    w2->tun_client->start_session(OptionList::parse_text(build_tun_option_text(
                                      "10.10.10.1", "10.10.10.1", "10.10.10.2", "255.255.255.0")),
                                  IP::Addr());
    ASSERT_EQ(second.errors.size(), 1u);
    EXPECT_EQ(second.errors[0].first, 18u);
    EXPECT_EQ(second.errors[0].second, "utun_error: cannot open available utun device");
    EXPECT_LT(log.index_of("CAPTURED OPTIONS:"), std::string::npos);
}

TEST_F(SessionFixture, PacketsWithoutPrefix) {
    start();
    peer_send(ipv4_packet(40));
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    peer_send(v6);
    peer_send(ipv4_packet(30));
    ASSERT_TRUE(run_until([&] { return events.packets.size() >= 2; }));
    EXPECT_EQ(events.packets[0], ipv4_packet(40));
    EXPECT_EQ(events.packets[1], ipv4_packet(30));
    EXPECT_TRUE(events.errors.empty());
    EXPECT_EQ(wrapper->stats->get_stat(SessionStats::TUN_PACKETS_IN), 3u);

    BufferAllocated out(64, 0);
    out.set_headroom(16);
    const auto pkt = ipv4_packet(28);
    out.append(pkt.data(), pkt.size());
    EXPECT_TRUE(wrapper->tun_client->send_packet(out));
    EXPECT_EQ(peer_recv(), pkt);
    EXPECT_EQ(wrapper->stats->get_stat(SessionStats::TUN_BYTES_OUT), 28u);
}

TEST_F(SessionFixture, PacketsWithPrefix) {
    device.prefix = true;
    start();
    std::vector<uint8_t> framed = {0, 0, 0, 2};
    const auto pkt = ipv4_packet(28);
    framed.insert(framed.end(), pkt.begin(), pkt.end());
    peer_send(framed);
    ASSERT_TRUE(run_until([&] { return events.packets.size() == 1; }));
    EXPECT_EQ(events.packets[0], pkt);
    EXPECT_EQ(wrapper->stats->get_stat(SessionStats::TUN_BYTES_IN), 32u);

    // A bare word (an empty packet) is dropped, not read past.
    peer_send({0, 0, 0, 2});
    peer_send(framed);
    ASSERT_TRUE(run_until([&] { return events.packets.size() == 2; }));
    EXPECT_TRUE(events.errors.empty());

    Log log;
    peer_send({0, 0, 2});
    peer_send({0, 0, 1});
    ASSERT_TRUE(run_until([&] { return log.count("TUN Read Error: cannot read prefix") == 2; }));
    ASSERT_EQ(events.errors.size(), 1u);  // the first error only
    EXPECT_EQ(events.errors[0], (std::pair<uint32_t, std::string>{20, "TUN I/O error"}));

    BufferAllocated out(64, 0);
    out.set_headroom(16);
    out.append(pkt.data(), pkt.size());
    EXPECT_TRUE(wrapper->tun_client->send_packet(out));
    EXPECT_EQ(peer_recv(), framed);
    EXPECT_EQ(out.offset(), 12u);  // the caller's buffer keeps the word
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    BufferAllocated out6(64, 0);
    out6.set_headroom(8);
    out6.append(v6.data(), v6.size());
    EXPECT_TRUE(wrapper->tun_client->send_packet(out6));
    EXPECT_EQ(peer_recv()[3], 0x1E);
    BufferAllocated bad(64, 0);
    bad.set_headroom(8);
    const uint8_t junk[4] = {0x50, 0, 0, 0};
    bad.append(junk, 4);
    EXPECT_FALSE(wrapper->tun_client->send_packet(bad));
    EXPECT_EQ(log.count("TUN write error: cannot identify IP version for prefix"), 1u);
    BufferAllocated nohead(ipv4_packet().data(), 28, 0);
    EXPECT_FALSE(wrapper->tun_client->send_packet(nohead));
    EXPECT_EQ(log.count("TUN write error: cannot write prefix"), 1u);
}

// Each packet reaches the engine in the buffer the one before went in once the engine let go of it, so
// reading takes nothing from the heap; a packet the engine still holds is never written over.
TEST_F(SessionFixture, PacketsLetGoOfTakeNothingFromTheHeapAndHeldOnesStayAsTheyWere) {
    start();
    for (size_t i = 0; i < 3; ++i)
        peer_send(ipv4_packet(40 + i));
    ASSERT_TRUE(run_until([&] { return events.packets.size() == 3; }));
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < 50; ++i)
        sent.push_back(ipv4_packet(30 + i));
    events.packets.reserve(64);
    const uint64_t before = zvtest::g_countedAllocations.load();
    {
        zvtest::CountAllocationsHere counting;
        for (size_t i = 0; i < sent.size(); ++i) {
            peer_send(sent[i]);
            ASSERT_TRUE(run_until([&] { return events.packets.size() == 4 + i; }));
        }
    }
    EXPECT_EQ(zvtest::g_countedAllocations.load() - before, 0u);
    EXPECT_EQ(events.packets.back(), ipv4_packet(79));

    events.keep = true;
    peer_send(ipv4_packet(44));
    ASSERT_TRUE(run_until([&] { return events.kept.size() == 1; }));
    peer_send(ipv4_packet(33));
    peer_send(ipv4_packet(55));
    ASSERT_TRUE(run_until([&] { return events.kept.size() == 3; }));
    EXPECT_EQ(
        std::vector<uint8_t>(events.kept[0]->c_data(), events.kept[0]->c_data() + events.kept[0]->size()),
        ipv4_packet(44));
    EXPECT_EQ(
        std::vector<uint8_t>(events.kept[1]->c_data(), events.kept[1]->c_data() + events.kept[1]->size()),
        ipv4_packet(33));
    EXPECT_NE(events.kept[0].get(), events.kept[1].get());
    EXPECT_NE(events.kept[1].get(), events.kept[2].get());
    EXPECT_TRUE(events.errors.empty());
}

// With an entry bound, the IPv4 packets go to it and not to the TUN input (a packet of another version is
// still dropped), and without one to the input again. The client's packet writer writes to the device
// like send_packet; held past the client's stop and end it writes nothing and fails, touching nothing
// of the client.
TEST_F(SessionFixture, BoundEntryTakesThePacketsAndAWriterOutlivesTheClient) {
    struct Entry : PacketEntry {
        std::vector<std::vector<uint8_t>> packets;
        void inputPacket(BufferPtr& p) override {
            packets.emplace_back(p->c_data(), p->c_data() + p->size());
        }
    };
    auto entry = std::make_shared<Entry>();
    EXPECT_EQ(wrapper->tun_client->packet_writer(), nullptr);  // no device yet
    start();
    wrapper->setPacketEntry(entry);
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    peer_send(v6);
    peer_send(ipv4_packet(41));
    ASSERT_TRUE(run_until([&] { return entry->packets.size() == 1; }));
    EXPECT_EQ(entry->packets[0], ipv4_packet(41));
    wrapper->setPacketEntry(nullptr);
    peer_send(ipv4_packet(42));
    ASSERT_TRUE(run_until([&] { return events.packets.size() == 1; }));
    EXPECT_EQ(events.packets[0], ipv4_packet(42));
    EXPECT_EQ(entry->packets.size(), 1u);

    std::shared_ptr<PacketWriter> writer = wrapper->tun_client->packet_writer();
    ASSERT_NE(writer, nullptr);
    const auto pkt = ipv4_packet(28);
    BufferAllocated out(pkt.data(), pkt.size(), 0);
    EXPECT_TRUE(writer->writePacket(out));
    EXPECT_EQ(peer_recv(), pkt);
    EXPECT_EQ(wrapper->stats->get_stat(SessionStats::TUN_PACKETS_OUT), 1u);
    PacketPieces pieces;
    pieces.pieces[0] = std::span<uint8_t>(out.data(), out.size());
    pieces.count = 1;
    pieces.total = out.size();
    EXPECT_FALSE(writer->writePacketPieces(pieces));  // a plain device takes whole packets only

    wrapper->tun_client->stop_session();
    EXPECT_FALSE(writer->writePacket(out));
    wrapper.reset();
    io->poll();
    EXPECT_FALSE(writer->writePacket(out));
    EXPECT_TRUE(peer_recv().empty());
}

TEST_F(SessionFixture, DeadDeviceNeitherCrashesNorSpins) {
    config->n_parallel = 3;  // several reads queued, each of which must give up
    start();
    ::close(device.peer_fd);
    device.peer_fd = -1;
    Log log;
    // Every read slot gives up after a bounded number of failures, so the
    // context runs out of work instead of spinning.
    std::thread runner_thread([&] { io->run(); });
    runner_thread.join();
    EXPECT_EQ(log.count("TUN Read Error: giving up a read"), 3u);
    ASSERT_FALSE(events.errors.empty());
    EXPECT_EQ(events.errors[0].first, 20u);
}

// The packets that wait on the device when the engine reads it (one read queued, as the engine runs):
// each reaches the engine once, in the order the device gave them, while the engine's other handlers still
// get their turn after a bounded number of packets and after each large one or each datagram (only TCP
// packets, a download's acknowledgments, come many at a time); a packet whose handling stops
// the client is the last one read, and a device that goes away behind waiting packets hands them all on,
// then reports the failure and gives up without spinning.
TEST_F(SessionFixture, WaitingPacketsAreReadInTurnsInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;            // the packets waiting, in the order sent
        size_t postAt;                        // the packet whose handling posts another handler
        size_t postedRunsAfter;               // packets handed on when that handler runs
        size_t stopAt = SIZE_MAX;             // the packet whose handling stops the client
        bool deviceGoes = false;              // the device's far end closed behind the packets
        std::vector<uint8_t> protocols = {};  // each packet's, where not TCP
    };
    const size_t budget = TunIO::kReadsPerTurn;
    const size_t large = TunIO::kTurnPacket + 100;
    const std::vector<Case> cases = {
        {"sixty small ones: a turn ends at its budget", std::vector<size_t>(60, 40), 0, budget},
        {"a turn picked up mid-way", std::vector<size_t>(60, 40), budget + 2, 2 * budget},
        {"a large one ends the turn", {40, 60, large, 40, 40, large, 40}, 2, 3},
        {"a large one first reads alone", {large, 40, 40}, 0, 1},
        {"stopped by the third packet", std::vector<size_t>(10, 40), 0, 3, 2},
        {"the device goes behind five", std::vector<size_t>(5, 40), 0, 5, SIZE_MAX, true},
        {"datagrams are read one a turn", std::vector<size_t>(6, 40), 0, 1, SIZE_MAX, false,
         std::vector<uint8_t>(6, 17)},
        {"a datagram ends the turn", std::vector<size_t>(6, 40), 0, 3, SIZE_MAX, false, {6, 6, 17, 6, 6, 1}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(device.peer_fd, 0);
        events.packets.clear();
        events.errors.clear();
        size_t postedSaw = SIZE_MAX;
        events.onEach = [&](size_t i) {
            if (i == c.postAt)
                boost::asio::post(*io, [&] { postedSaw = events.packets.size(); });
            if (i == c.stopAt)
                wrapper->tun_client->stop_session();
        };
        std::vector<std::vector<uint8_t>> sent;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            sent.push_back(numbered_packet(i, c.sizes[i], i < c.protocols.size() ? c.protocols[i] : 6));
            peer_send(sent.back());
        }
        Log log;
        if (c.deviceGoes) {
            ::close(device.peer_fd);
            device.peer_fd = -1;
            io->restart();
            io->run();  // returns only once the read gave up
            EXPECT_EQ(log.count("TUN Read Error: giving up a read"), 1u);
            ASSERT_FALSE(events.errors.empty());
            EXPECT_EQ(events.errors[0].first, 20u);
        } else if (c.stopAt != SIZE_MAX) {
            ASSERT_TRUE(run_until([&] { return postedSaw != SIZE_MAX; }));
            io->poll();
            sent.resize(c.stopAt + 1);
            EXPECT_TRUE(events.errors.empty());
        } else {
            ASSERT_TRUE(run_until([&] { return events.packets.size() == sent.size(); }));
            io->poll();  // a handler posted in the last turn runs after its last packet
            EXPECT_TRUE(events.errors.empty());
        }
        EXPECT_EQ(events.packets, sent);
        EXPECT_EQ(postedSaw, c.postedRunsAfter);
        if (c.deviceGoes || c.stopAt != SIZE_MAX) {
            // The client is done with its device: the next case starts a new one.
            events.onEach = nullptr;
            wrapper->tun_client->stop_session();
            io->poll();
            io->restart();
            wrapper->tun_client = config->new_client(*io, *wrapper);
            start();
        }
    }
}

TEST(TunFrame, GeometryOfTheWrapper) {
    Log log;
    const FramePtr f = TunClientWrapper::buildFrame(true, 1500, 65535, true);
    EXPECT_EQ(log.index_of("Frame=512/2048/512 mssfix-ctrl=2048"), 0u);
    EXPECT_EQ((*f)[6].adjustedCapacity, 3088u);
    EXPECT_EQ((*f)[5].alignAdjust, 3u);
    EXPECT_EQ((*f)[11].bufferFlags, static_cast<uint32_t>(BUF_GROWABLE));
    BufferAllocated b;
    (*f)[6].prepare(b);
    EXPECT_EQ(b.capacity(), 3088u);
    EXPECT_GE(b.offset(), 512u);
    EXPECT_LE(b.offset(), 527u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.c_data()) % 16, 0u);
}
