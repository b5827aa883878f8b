// The TCP flow endpoint over a real stack connection: a hand-made game peer on
// one side, an output whose appetite the test sets on the other.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>

#include "daemon/common/clientConfigure.h"
#include "daemon/lwip/lwipTcp.h"
#include "daemon/lwip/rateLimiter.h"
#include "tests/lwip/bridgeFakes.h"

namespace zvproxy {
namespace {

using bridgetest::FakeOutput;
using bridgetest::GamePeer;

std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return s;
}

class TcpFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        ClientConfigure::instance()->resetToDefaults();
        listener = stack.listenByName(&TcpFlow::accept, this);
    }
    void TearDown() override {
        if (input) {
            // A flow closed with bytes still held back by the rate lingers, holding itself, until they
            // are written: nothing drives the stack any more, so it ends here.
            input->abort();
        }
        session.reset();
        input.reset();
        output.reset();
        RateLimiterManager::instance()->reset();
        RateLimiterManager::instance()->setClock(nullptr);
        ClientConfigure::instance()->resetToDefaults();
    }

    uint64_t clockNow = 5'000'000;

    static err_t accept(void* arg, tcp_pcb* pcb, err_t) {
        auto* self = static_cast<TcpFlow*>(arg);
        EndPointAdapter destination(boost::asio::ip::make_address_v4("93.184.216.34"), 80, 6, self->type, 0,
                                    0);
        self->output = std::make_shared<FakeOutput>(destination, 40);
        self->input = std::make_shared<LwipTcp>(self->io, pcb, self->type, self->cdnHost);
        self->session = std::make_shared<Session>(self->io, self->input, self->output);
        self->output->setSession(self->session);
        self->input->setSession(self->session);
        return ERR_OK;
    }

    void connect() {
        ASSERT_TRUE(peer.connect());
        ASSERT_TRUE(input);
    }
    // Connected with large segments and past slow start, the game's window shut: what is written stays
    // queued in the stack until the game announces a window again.
    void connectWithTheGameWindowShut() {
        netif_set_gso_max(&stack.nif, 65535);
        connect();
        input->pcb()->cwnd = 400000;
        peer.announce(0);
    }
    // The peer reads and acknowledges until nothing new comes.
    void settle(int rounds = 64) {
        for (int i = 0; i < rounds; ++i) {
            const size_t before = peer.received.size();
            peer.pump();
            if (peer.received.size() == before) {
                break;
            }
        }
    }

    stacktest::LocalStack stack;
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    tcp_pcb_listen* listener = nullptr;
    std::string type = "local";
    std::string cdnHost;
    std::shared_ptr<FakeOutput> output;
    std::shared_ptr<LwipTcp> input;
    std::shared_ptr<Session> session;
    GamePeer peer{[this](const stacktest::Bytes& b) { stack.input(b); },
                  [this] { return stack.take(); },
                  "192.168.7.2",
                  40000,
                  "93.184.216.34",
                  80};
};

TEST_F(TcpFlow, CarriesBytesBothWays) {
    connect();
    peer.send("hello");
    EXPECT_EQ(output->stream(), "hello");
    EXPECT_EQ(output->deliver("world"), 5u);
    settle();
    EXPECT_EQ(peer.received, "world");
    EXPECT_GE(output->resumes, 1);
}

TEST_F(TcpFlow, ABufferLargerThanTheSendBufferArrivesWholeAndOnce) {
    connect();
    const std::string big = pattern(input->pcb()->snd_buf + 30000, 1);
    const int resumesBefore = output->resumes;
    const uint64_t written = output->deliver(big);
    EXPECT_LT(written, big.size());
    EXPECT_GT(input->outputCached(), 0u);
    // Paused until the cache is written.
    EXPECT_EQ(output->resumes, resumesBefore);
    settle(400);
    EXPECT_EQ(peer.received.size(), big.size());
    EXPECT_EQ(peer.received, big);
    EXPECT_EQ(peer.duplicates, 0);
    EXPECT_EQ(input->outputCached(), 0u);
    EXPECT_GT(output->resumes, resumesBefore);
}

TEST_F(TcpFlow, LargeReadsThatFitTheSendBufferAreWrittenAtOnce) {
    // One read of a busy stream may exceed the 16 bits of a single stack write; what fits the send
    // buffer still goes in whole, and the output reads on at once.
    connect();
    std::string all;
    uint32_t seed = 20;
    for (size_t size : {size_t{65535}, size_t{65536}, size_t{70000}, size_t{131072}}) {
        SCOPED_TRACE(size);
        ASSERT_GE(input->pcb()->snd_buf, size);
        const std::string piece = pattern(size, seed++);
        all += piece;
        const int resumesBefore = output->resumes;
        EXPECT_EQ(output->deliver(piece), size);
        EXPECT_EQ(input->outputCached(), 0u);
        EXPECT_EQ(output->resumes, resumesBefore + 1);
        settle(400);
    }
    EXPECT_EQ(peer.received.size(), all.size());
    EXPECT_EQ(peer.received, all);
    EXPECT_EQ(peer.duplicates, 0);
}

// Where the interface takes large segments, large reads are lent to the stack instead of copied into it.
// The game closes its window with most of them queued and is probed, then reads on: every byte arrives
// once and in order, and each read is let go only once the game has acknowledged all of its bytes.
TEST_F(TcpFlow, LentReadsAreHeldUntilTheGameAcknowledgesThem) {
    netif_set_gso_max(&stack.nif, 65535);
    connect();
    // Past slow start, so that the segments are as large as the game's window allows.
    input->pcb()->cwnd = 200000;
    std::string all;
    std::vector<BufferPtr> reads;
    for (uint32_t seed = 0; seed < 4; ++seed) {
        const std::string piece = pattern(40000, 70 + seed);
        all += piece;
        reads.push_back(bridgetest::bufferOf(piece));
        EXPECT_EQ(session->sendToInput(reads.back(), nullptr), piece.size());
    }
    EXPECT_EQ(input->outputCached(), 0u);
    // The game takes one window's worth and closes it.
    peer.announce(0);
    peer.pump();
    const size_t firstWindow = peer.received.size();
    ASSERT_GT(firstWindow, 40000u);
    ASSERT_LT(firstWindow, 80000u);
    EXPECT_EQ(reads[0]->use_count(), 1u);
    for (size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GT(reads[i]->use_count(), 1u) << i;
    }
    // Probes while it stays shut, each answered with the window still closed, as a kernel does.
    int probes = 0;
    for (int call = 0; call < 40; ++call) {
        tcp_tmr();
        for (const auto& p : stack.take()) {
            if (p.tcpPayload() == 1) {
                EXPECT_EQ(p.l4()[20], static_cast<uint8_t>(all[firstWindow]));
                probes++;
                peer.ack();
            }
        }
    }
    EXPECT_GE(probes, 2);
    for (size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GT(reads[i]->use_count(), 1u) << i;
    }
    // The window opens again.
    peer.announce(65535);
    peer.ack();
    settle(400);
    EXPECT_EQ(peer.received.size(), all.size());
    EXPECT_EQ(peer.received, all);
    EXPECT_EQ(peer.duplicates, 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i]->use_count(), 1u) << i;
    }
    // A piece in a buffer mostly empty is copied, so that the stack never holds large buffers for a few
    // bytes each.
    BufferPtr sparse(new BufferAllocated(64 * 1024, 0));
    const std::string piece = pattern(10000, 90);
    sparse->append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    EXPECT_EQ(session->sendToInput(sparse, nullptr), piece.size());
    EXPECT_EQ(sparse->use_count(), 1u);
    settle(400);
    EXPECT_EQ(peer.received, all + piece);
}

// The stack's queued bytes that lie in the buffer's own memory (lent, not copied).
size_t bytesLentFrom(const tcp_pcb* pcb, const BufferPtr& buffer) {
    const uint8_t* begin = buffer->c_data() - buffer->offset();
    const uint8_t* end = begin + buffer->capacity();
    size_t lent = 0;
    for (const tcp_seg* queue : {pcb->unsent, pcb->unacked}) {
        for (const tcp_seg* seg = queue; seg != nullptr; seg = seg->next) {
            for (const pbuf* q = seg->p; q != nullptr; q = q->next) {
                const auto* at = static_cast<const uint8_t*>(q->payload);
                if (at >= begin && at < end) {
                    lent += q->len;
                }
            }
        }
    }
    return lent;
}

// A large read that finds the send buffer nearly full waits in the output cache and goes in as the game
// acknowledges, in pieces as large as the send buffer then has room for: each piece is lent like the read
// it belongs to, however small a share of the buffer it is, and the buffer is let go once the game has
// all of it.
TEST_F(TcpFlow, AReadWrittenInPiecesFromTheCacheIsLentPieceByPiece) {
    connectWithTheGameWindowShut();
    std::string all;
    std::vector<BufferPtr> reads;
    while (input->pcb()->snd_buf >= 60000) {
        const std::string piece = pattern(60000, 110 + static_cast<uint32_t>(reads.size()));
        all += piece;
        reads.push_back(bridgetest::bufferOf(piece));
        ASSERT_EQ(session->sendToInput(reads.back(), nullptr), piece.size());
    }
    const size_t room = input->pcb()->snd_buf;
    ASSERT_GE(room, LwipTcp::kLendBytes);
    ASSERT_LT(2 * room, 60000u);
    const std::string last = pattern(60000, 150);
    all += last;
    BufferPtr waiting = bridgetest::bufferOf(last);
    EXPECT_EQ(session->sendToInput(waiting, nullptr), room);
    EXPECT_EQ(input->outputCached(), 1u);
    EXPECT_EQ(bytesLentFrom(input->pcb(), waiting), room);
    // The game reads on: the rest of the read follows in pieces, every byte once and in order.
    peer.announce(65535);
    peer.ack();
    settle(400);
    EXPECT_EQ(input->outputCached(), 0u);
    EXPECT_EQ(peer.received.size(), all.size());
    EXPECT_EQ(peer.received, all);
    EXPECT_EQ(peer.duplicates, 0);
    EXPECT_EQ(waiting->use_count(), 1u);
    for (const BufferPtr& read : reads) {
        EXPECT_EQ(read->use_count(), 1u);
    }
}

// A game that takes its bytes slower than the output brings them holds the output back once the cache
// holds more than one read's worth, not only past 30 buffers: 30 large reads would be about 2 MB a flow,
// written into the stack long after they were read.
TEST_F(TcpFlow, AGameSlowerThanItsOutputHoldsItBackPastOneReadInTheCache) {
    connectWithTheGameWindowShut();
    std::string all;
    while (input->pcb()->snd_buf >= 60000) {
        const std::string piece = pattern(60000, 200 + static_cast<uint32_t>(all.size() / 60000));
        all += piece;
        ASSERT_EQ(output->deliver(piece), piece.size());
    }
    // Five more reads: the first fills the send buffer, the rest wait in the cache.
    const int resumesBefore = output->resumes;
    for (uint32_t seed = 0; seed < 5; ++seed) {
        const std::string piece = pattern(40000, 300 + seed);
        all += piece;
        output->deliver(piece);
    }
    ASSERT_EQ(input->outputCached(), 5u);
    EXPECT_EQ(output->resumes, resumesBefore);
    // The game takes one window: what it acknowledges lets about as much more into the stack, and the
    // cache still holds more than a read.
    peer.announce(65535);
    peer.ack();
    peer.pump();
    ASSERT_GE(input->outputCached(), 2u);
    EXPECT_EQ(output->resumes, resumesBefore);
    settle(400);
    EXPECT_EQ(input->outputCached(), 0u);
    EXPECT_GT(output->resumes, resumesBefore);
    EXPECT_EQ(peer.received.size(), all.size());
    EXPECT_EQ(peer.received, all);
    EXPECT_EQ(peer.duplicates, 0);
}

TEST_F(TcpFlow, WritesTheStackRefusesAreKeptNotDropped) {
    connect();
    mem_set_fail_after(0);
    EXPECT_EQ(output->deliver("abc"), 0u);
    output->deliver("def");
    mem_set_fail_after(-1);
    EXPECT_EQ(input->outputCached(), 2u);
    // Nothing is in flight to bring a sent callback: the flow looks again by
    // itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (peer.received.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        io->run_one_for(std::chrono::milliseconds(50));
        settle();
    }
    EXPECT_EQ(peer.received, "abcdef");
    EXPECT_EQ(peer.duplicates, 0);
}

TEST_F(TcpFlow, BytesQueuedByAFailedOutputAreNotWrittenTwice) {
    connect();
    netif_output_fn real = stack.nif.output;
    stack.nif.output = [](netif*, pbuf*, const ip_addr_t*) -> err_t { return ERR_IF; };
    EXPECT_EQ(output->deliver("abc"), 3u);
    EXPECT_EQ(input->outputCached(), 0u);
    stack.nif.output = real;
    output->deliver("def");
    for (int i = 0; i < 8 && peer.received.size() < 6; ++i) {
        tcp_tmr();
        settle();
    }
    EXPECT_EQ(peer.received, "abcdef");
    EXPECT_EQ(peer.duplicates, 0);
}

TEST_F(TcpFlow, UploadQueueIsBoundedAndLosesNothing) {
    connect();
    output->take = [](size_t) { return 0; };
    std::string all;
    for (int i = 0; i < 30; ++i) {
        const std::string piece = pattern(50, 300 + i);
        all += piece;
        peer.send(piece);
    }
    EXPECT_EQ(input->uploadQueued(), LwipTcp::kUploadQueueLimit - 1);
    EXPECT_TRUE(output->sent.empty());
    output->take = nullptr;
    session->flushInput();
    EXPECT_EQ(input->uploadQueued(), 0u);
    // The refused segment is offered again by the stack.
    tcp_fasttmr();
    EXPECT_EQ(output->stream(), all);
}

TEST_F(TcpFlow, PartialTakesKeepTheRestInOrder) {
    connect();
    output->take = [](size_t n) { return n > 3 ? 3 : n; };
    peer.send("abcdefgh");
    EXPECT_EQ(output->stream(), "abc");
    session->flushInput();
    session->flushInput();
    EXPECT_EQ(output->stream(), "abcdefgh");
}

TEST_F(TcpFlow, AResetFromTheGameClosesTheSessionAtOnce) {
    connect();
    peer.send("x");
    ASSERT_FALSE(session->isClosed());
    peer.rst();
    EXPECT_TRUE(session->isClosed());
    EXPECT_EQ(input->pcb(), nullptr);
    EXPECT_GE(output->cancelled, 1);
    EXPECT_EQ(output->deliver("late"), 0u);
}

TEST_F(TcpFlow, TheGamesCloseWaitsForItsQueuedBytes) {
    connect();
    output->take = [](size_t) { return 0; };
    peer.send("last words");
    peer.fin();
    EXPECT_FALSE(session->isClosed());
    output->take = nullptr;
    session->flushInput();
    EXPECT_EQ(output->stream(), "last words");
    EXPECT_TRUE(session->isClosed());
}

TEST_F(TcpFlow, ACloseWritesTheCachedBytesBeforeTheFin) {
    connect();
    const std::string big = pattern(input->pcb()->snd_buf + 30000, 7);
    output->deliver(big);
    ASSERT_GT(input->outputCached(), 0u);
    session->close();
    settle(400);
    EXPECT_EQ(peer.received, big);
    EXPECT_TRUE(peer.gotFin);
    EXPECT_FALSE(peer.gotRst);
}

TEST_F(TcpFlow, DownloadFollowsTheRateAgainstTheEngineClock) {
    type = "tunnel";
    ClientConfigure::instance()->tcpRateLimit = 1;  // 1024 bytes a second, three seconds of burst
    // The clock lives in the fixture: the flow still asks it when TearDown closes the flow.
    uint64_t& now = clockNow;
    RateLimiterManager::instance()->setClock([this] { return clockNow; });
    RateLimiterManager::instance()->init();
    connect();
    const std::string data = pattern(8000, 9);
    for (size_t at = 0; at < data.size(); at += 1000) {
        output->deliver(data.substr(at, 1000));
    }
    settle();
    // The burst: at most three seconds of the rate.
    EXPECT_EQ(peer.received.size(), 3000u);
    auto runUntil = [&](size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (peer.received.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            io->run_one_for(std::chrono::milliseconds(50));
            settle();
        }
    };
    now += 2'000'000;  // two seconds of engine time
    runUntil(5000);
    EXPECT_EQ(peer.received.size(), 5000u);
    // Never more than the bucket held plus what two seconds refilled.
    EXPECT_LE(peer.received.size(), 3072u + 2 * 1024u);
    now += 10'000'000;
    runUntil(data.size());
    EXPECT_EQ(peer.received, data);
}

TEST_F(TcpFlow, RateSlicesOfAParkedBufferLeaveTogether) {
    // A buffer larger than the bucket goes out in slices as the rate allows; the slices of one round
    // are sent together, in full segments, not one small segment per slice.
    type = "tunnel";
    ClientConfigure::instance()->tcpRateLimit = 1;  // 1024 bytes a second, 3072 of burst
    // The clock lives in the fixture: the flow still asks it when TearDown closes the flow.
    RateLimiterManager::instance()->setClock([this] { return clockNow; });
    RateLimiterManager::instance()->init();
    connect();
    const std::string data = pattern(20000, 11);
    EXPECT_EQ(output->deliver(data), 0u);
    size_t largest = 0;
    size_t segments = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (peer.received.size() < 3072 && std::chrono::steady_clock::now() < deadline) {
        io->run_one_for(std::chrono::milliseconds(50));
        for (const auto& p : stack.out) {
            if (p.tcpPayload() > 0) {
                largest = std::max(largest, p.tcpPayload());
                segments++;
            }
        }
        settle();
    }
    EXPECT_EQ(peer.received, data.substr(0, 3072));
    EXPECT_EQ(largest, static_cast<size_t>(input->pcb()->mss));
    EXPECT_EQ(segments, 3u);
}

struct RewriteRow {
    const char* name;
    std::vector<std::string> segments;
    std::string uploaded;
};

TEST_F(TcpFlow, HostRewriteOfEachRequest) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: game.example\r\nAccept: */*\r\n\r\n";
    const std::string getOut =
        "GET /a?host=game.example HTTP/1.1\r\nHost: cdn.example\r\nAccept: */*\r\n\r\n";
    const std::vector<RewriteRow> rows = {
        {"plain", {get}, getOut},
        {"split over three segments",
         {"GET /a HT", "TP/1.1\r\nHost: game.exa", "mple\r\nAccept: */*\r\n\r\n"},
         getOut},
        {"two in one segment", {get + get}, getOut + getOut},
        {"chunked body passed on framed",
         {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n"},
         "POST /p?host=h HTTP/1.1\r\nHost: cdn.example\r\nTransfer-Encoding: "
         "chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n"},
        {"host value percent-encoded",
         {"GET / HTTP/1.1\r\nHost: a&b=c\r\n\r\n"},
         "GET /?host=a%26b%3Dc HTTP/1.1\r\nHost: cdn.example\r\n\r\n"},
        {"malformed passes unchanged", {"NOT HTTP AT ALL\r\n\r\n"}, "NOT HTTP AT ALL\r\n\r\n"},
        {"a broken request keeps its earlier bytes",
         {"GET /a HTTP/1.1\r\nHo", "st:missing-space\r\n\r\n"},
         "GET /a HTTP/1.1\r\nHost:missing-space\r\n\r\n"},
    };
    cdnHost = "cdn.example";
    uint16_t port = 41000;
    for (const RewriteRow& row : rows) {
        SCOPED_TRACE(row.name);
        GamePeer game([this](const stacktest::Bytes& b) { stack.input(b); }, [this] { return stack.take(); },
                      "192.168.7.2", port++, "93.184.216.34", 80);
        ASSERT_TRUE(game.connect());
        for (const std::string& segment : row.segments) {
            game.send(segment);
        }
        EXPECT_EQ(output->stream(), row.uploaded);
        session->close();
        session.reset();
    }
}

// A large POST through the Host rewrite while the output takes nothing: the
// game is held back by the window instead of the flow taking in all it sends,
// and once the output takes again the request arrives whole and once.
TEST_F(TcpFlow, HostRewriteHoldsTheGameBackWhileTheOutputWaits) {
    cdnHost = "cdn.example";
    connect();
    const std::string body = pattern(4 * 1024 * 1024, 7);
    const std::string request =
        "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string expected =
        "POST /up?host=h HTTP/1.1\r\nHost: cdn.example\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    constexpr size_t kSegment = 1400;
    size_t offered = 0;
    // Sends what the stack's receive window allows, as a well-behaved game
    // would; false when it allows nothing (or the stack holds a refused
    // segment to hand over again first).
    auto sendWhatFits = [&] {
        peer.pump();
        tcp_fasttmr();
        peer.pump();
        const tcp_pcb* pcb = input->pcb();
        if (pcb == nullptr || offered >= request.size() || pcb->refused_data != nullptr ||
            pcb->rcv_wnd < kSegment) {
            return false;
        }
        const size_t n = std::min(kSegment, request.size() - offered);
        peer.send(request.substr(offered, n));
        offered += n;
        return true;
    };
    output->take = [](size_t) { return 0; };
    for (int i = 0; i < 4000 && sendWhatFits(); ++i) {
    }
    EXPECT_GT(offered, 0u);
    EXPECT_LT(offered, size_t{512 * 1024});
    // Held back: the window is shut or the stack keeps a refused segment.
    EXPECT_TRUE(input->pcb()->rcv_wnd < kSegment || input->pcb()->refused_data != nullptr);
    EXPECT_EQ(output->stream(), "");

    output->take = nullptr;
    session->flushInput();
    for (int i = 0; i < 20000 && offered < request.size(); ++i) {
        if (!sendWhatFits()) {
            session->flushInput();
        }
    }
    ASSERT_EQ(offered, request.size());
    EXPECT_EQ(output->stream().size(), expected.size());
    EXPECT_TRUE(output->stream() == expected);
}

TEST_F(TcpFlow, ARewrittenSegmentRefusedOnceIsRewrittenOnce) {
    cdnHost = "cdn.example";
    connect();
    output->take = [](size_t) { return 0; };
    const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string getOut = "GET /x?host=h HTTP/1.1\r\nHost: cdn.example\r\n\r\n";
    for (size_t i = 0; i < LwipTcp::kUploadQueueLimit; ++i) {
        peer.send(get);
    }
    EXPECT_EQ(input->uploadQueued(), LwipTcp::kUploadQueueLimit - 1);
    output->take = nullptr;
    session->flushInput();
    tcp_fasttmr();
    std::string expected;
    for (size_t i = 0; i < LwipTcp::kUploadQueueLimit; ++i) {
        expected += getOut;
    }
    EXPECT_EQ(output->stream(), expected);
}

}  // namespace
}  // namespace zvproxy
