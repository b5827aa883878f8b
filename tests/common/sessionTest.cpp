/*
 * Runs a Session between a recording input and a recording output and checks routing, counting,
 * expiry and closing. Uploaded data goes through KeptData to Session::sendToOutput and stays
 * queued while the output takes nothing; far-side data comes in through sendToInput. The
 * transports are linked to the session after it is built, and connecting an output flushes the
 * input's queue. Expiry follows sessionClock, which the tests move by hand, while the close-rule
 * tests run real timers on the io_context. Settings, log, events and the session table are shared
 * singletons, so the fixture sets them up and cleans them afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/eventUpLoad.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/common/sessionInfoManager.h"

namespace zvproxy {
namespace {

using boost::asio::ip::make_address_v4;
using Bytes = std::vector<uint8_t>;

BufferPtr bufferOf(const Bytes& bytes) {
    // The 16 spare bytes keep the requested size above zero even for an empty payload.
    BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(bytes.size() + 16));
    buffer->append(bytes.data(), bytes.size());
    return buffer;
}

Bytes bytesOf(const BufferPtr& buffer) {
    // Copies the bytes, so a record stays valid when the buffer is reused or freed.
    return Bytes(buffer->c_data(), buffer->c_data() + buffer->size());
}

std::shared_ptr<EndPointAdapter> endPoint(const char* address, uint16_t port, uint8_t protocol,
                                          const std::string& type) {
    return std::make_shared<EndPointAdapter>(make_address_v4(address), port, protocol, type, 0, 0);
}

// Local side that follows the keep-and-flush rule and records what reaches it.
class RecordingInput : public InputTransportBase {
  public:
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) override {
        received.push_back(bytesOf(buffer));
        return buffer->size();
    }
    uint64_t upload(BufferPtr buffer) override { return upload(std::move(buffer), nullptr); }
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override {
        // The offer either passes the data on and returns the bytes taken, or keeps it and returns
        // 0. While older data is waiting, new data queues behind it, which preserves the order.
        return kept.offer(pass(), std::move(buffer), std::move(endPoint));
    }
    void close() override {
        ++closes;
        m_closed = true;
    }
    void abort() override { ++aborts; }
    std::string describe() override { return std::string(); }
    void flush() override { kept.flush(pass()); }

    KeptData kept;
    std::vector<Bytes> received;
    int closes = 0;
    int aborts = 0;

  private:
    KeptData::Pass pass() {
        // The session is looked up when data is passed, not when the closure is made, so an input
        // may exist before its session or outlive it. Without a session the answer is 0, the same
        // as an output that is not ready.
        return [this](const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& endPoint) -> uint64_t {
            auto session = getSession();
            return session ? session->sendToOutput(buffer, endPoint) : 0;
        };
    }
};

// Far side that takes data only while connected and records it.
class RecordingOutput : public OutputTransportBase {
  public:
    explicit RecordingOutput(const EndPointAdapter& remote) : OutputTransportBase(remote) {}

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) override {
        // Comes before the connection check, so a test can provoke a send error without connecting
        // first.
        if (throwOnSend) {
            throw boost::system::system_error(make_error_code(boost::system::errc::broken_pipe));
        }
        if (!m_connected) {
            // Zero tells the sender that nothing was taken, and the input then keeps the data for
            // a later flush.
            return 0;
        }
        sent.push_back(bytesOf(buffer));
        return buffer->size();
    }
    uint64_t recv(BufferPtr) override { return 0; }
    void asyncSend(BufferPtr, AsyncIoHandler) override {}
    void asyncRecv(BufferPtr, AsyncIoHandler) override {}
    void startReceive(BufferPtr) override {}
    void idle() override {}
    void switchBasicFlow(uint8_t flag) override { m_remote.setBasicFlow(flag); }
    void cancel() override { ++cancels; }
    void close() override { ++closes; }
    // A fixed number that the tests can recognise in log lines such as "Session:7".
    int32_t socketHandle() override { return 7; }
    std::string describe() override { return "udp:"; }
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    void connect() {
        // Must be set before the flush: the flushed data comes straight back to send, which would
        // refuse it again.
        m_connected = true;
        if (auto session = getSession()) {
            session->flushInput();
        }
    }
    // Plays the far side sending data; returns the bytes the input took, or 0 if there is no
    // session.
    uint64_t deliver(const Bytes& bytes) {
        auto session = getSession();
        return session ? session->sendToInput(bufferOf(bytes), nullptr) : 0;
    }

    std::vector<Bytes> sent;
    int cancels = 0;
    int closes = 0;
    bool throwOnSend = false;
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Zero switches the session table off, so a test that wants records has to set a size
        // itself.
        settings()->sessionSize = 0;
        // A fixed start time makes deadlines exact: a new UDP session lives until 1000 + 30 =
        // 1030.
        sessionClock.store(1000);
        EventUpLoad::instance()->setCallbacks(
            [this](uint32_t code, const std::string& name, const std::string& message) {
                events.push_back(std::to_string(code) + " " + name + " " + message);
            },
            {});
        // An init on a running logger would keep the old callback, and lines would stay empty.
        log()->shutdown();
        log()->init([this](const std::string& line) { lines.push_back(line); });
        log()->setLevel(0);
    }
    void TearDown() override {
        // The log and event callbacks capture this fixture, so both are removed before it goes
        // away.
        log()->shutdown();
        EventUpLoad::instance()->setCallbacks({}, {});
        settings()->resetToDefaults();
        settings()->sessionSize = 1000;
        SessionInfoManager::instance()->clear();
    }
    static ClientConfigure* settings() { return ClientConfigure::instance(); }
    static PlumoLog* log() { return Singleton<PlumoLog>::instance(); }

    // Each call replaces input and output, so a test that builds a second session must save the
    // earlier transports if it still needs them. Protocol 17 is UDP and 6 is TCP; the two expire
    // by different rules.
    std::shared_ptr<Session> make(const char* type = "tunnel", uint16_t port = 3000, uint8_t protocol = 17) {
        input = std::make_shared<RecordingInput>();
        input->setType(type);
        output = std::make_shared<RecordingOutput>(*endPoint("10.0.0.9", port, protocol, type));
        auto session = std::make_shared<Session>(io, input, output);
        // Linking comes after construction because the session needs both transports to be built.
        // Without these two calls, uploads and deliveries would find no session and return 0.
        input->setSession(session);
        output->setSession(session);
        return session;
    }

    bool logged(const std::string& text) const {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<RecordingInput> input;
    std::shared_ptr<RecordingOutput> output;
    std::vector<std::string> events;
    std::vector<std::string> lines;
};

TEST_F(SessionTest, KeepsDataUntilOutputConnects) {
    auto session = make();
    const auto remote = endPoint("10.0.0.9", 3000, 17, "tunnel");
    EXPECT_EQ(input->upload(bufferOf({1}), remote), 0u);
    EXPECT_EQ(input->upload(bufferOf({2, 2}), remote), 0u);
    EXPECT_EQ(input->kept.size(), 2u);
    EXPECT_TRUE(output->sent.empty());
    // An offer that was not taken is counted but does not move the deadline;
    // the second datagram waits behind the first without being offered.
    EXPECT_EQ(session->getSendPackets(), 1u);
    // Only the first datagram, one byte long, was offered; the two bytes of the second are not
    // counted yet.
    EXPECT_EQ(session->getSendBytes(), 1u);
    sessionClock += 5;
    // The clock now reads 1005, yet the deadline is still the original 1000 + 30.
    EXPECT_EQ(session->getExpire(), 1030u);

    output->connect();
    EXPECT_EQ(output->sent, (std::vector<Bytes>{{1}, {2, 2}}));
    EXPECT_EQ(input->kept.size(), 0u);
    // The flush delivered data at 1005, which moves the deadline to 1005 + 30.
    EXPECT_EQ(session->getExpire(), 1035u);
    // One refused offer before the connection plus the two datagrams of the flush.
    EXPECT_EQ(session->getSendPackets(), 3u);

    EXPECT_EQ(input->upload(bufferOf({3}), remote), 1u);
    EXPECT_EQ(output->sent.back(), Bytes{3});
}

TEST_F(SessionTest, DnsDatagramsGoThroughTheFactory) {
    auto session = make("tunnel", 3000, 17);
    output->connect();
    std::vector<std::shared_ptr<RecordingOutput>> made;
    bool failFactory = true;
    session->setOutputFactory(
        [&](std::shared_ptr<EndPointAdapter> dns) -> std::shared_ptr<OutputTransportBase> {
            if (failFactory) {
                return nullptr;
            }
            made.push_back(std::make_shared<RecordingOutput>(*dns));
            return made.back();
        });

    const auto cn2Dns = endPoint("8.8.4.4", 53, 17, "cn2");
    // A UDP datagram to port 53 whose type differs from the main output's asks the factory for an
    // output of its own. The factory returns null here, so the datagram is kept, and it does not
    // fall back to the connected main output.
    EXPECT_EQ(input->upload(bufferOf({0xA1}), cn2Dns), 0u);
    EXPECT_TRUE(logged("create udp dns session type:cn2 failed"));
    EXPECT_TRUE(made.empty());

    failFactory = false;
    // The refused 0xA1 is still queued and would go out ahead of 0xA2.
    input->kept.clear();
    // The output now exists but is not connected, so the datagram waits in the input.
    EXPECT_EQ(input->upload(bufferOf({0xA2}), cn2Dns), 0u);
    ASSERT_EQ(made.size(), 1u);
    // The session links itself to the new output; otherwise connecting it could not flush the
    // input.
    EXPECT_EQ(made[0]->getSession(), session);
    EXPECT_TRUE(output->sent.empty());
    made[0]->connect();
    EXPECT_EQ(made[0]->sent, (std::vector<Bytes>{{0xA2}}));
    EXPECT_EQ(input->upload(bufferOf({0xA3}), cn2Dns), 1u);
    EXPECT_EQ(made[0]->sent.back(), Bytes{0xA3});
    // The second datagram for the same type reuses the output made for the first.
    EXPECT_EQ(made.size(), 1u);

    // DNS of the main output's own type goes through the main output.
    EXPECT_EQ(input->upload(bufferOf({0xB1}), endPoint("8.8.4.4", 53, 17, "tunnel")), 1u);
    EXPECT_EQ(output->sent, (std::vector<Bytes>{{0xB1}}));
    // Every offer is counted, the one that created the output included.
    EXPECT_EQ(session->getSendPackets(), 5u);

    session->close();
    // The DNS output is reached once, through the map of outputs. The main one is in that map and
    // also held directly, so it gets two calls.
    EXPECT_EQ(made[0]->cancels, 1);
    EXPECT_EQ(output->cancels, 2);
}

TEST_F(SessionTest, WithoutFactoryDnsUsesMainOutput) {
    auto session = make();
    output->connect();
    EXPECT_EQ(input->upload(bufferOf({5}), endPoint("1.1.1.1", 53, 17, "cn2")), 1u);
    EXPECT_EQ(output->sent, (std::vector<Bytes>{{5}}));
}

TEST_F(SessionTest, UdpExpiryAndLingerAfterClose) {
    auto session = make("tunnel", 3000, 17);
    // The deadline itself still counts as alive: 1030 is not expired, 1031 is.
    EXPECT_FALSE(session->isExpired(1030));
    EXPECT_TRUE(session->isExpired(1031));

    sessionClock.store(1010);
    EXPECT_EQ(output->deliver({1, 2, 3}), 3u);
    EXPECT_EQ(input->received, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_EQ(session->getRecvBytes(), 3u);
    // Receiving data at 1010 renewed the deadline to 1040.
    EXPECT_FALSE(session->isExpired(1040));
    EXPECT_TRUE(session->isExpired(1041));

    sessionClock.store(1020);
    session->close();
    EXPECT_TRUE(session->isClosed());
    // Closing at 1020 pulls the deadline in from 1040 to 1029, which leaves a short time for data
    // still under way.
    EXPECT_FALSE(session->isExpired(1029));
    EXPECT_TRUE(session->isExpired(1030));
    // Data still passes after close, but the deadline stays put.
    EXPECT_EQ(output->deliver({4}), 1u);
    EXPECT_EQ(session->getExpire(), 1029u);
}

TEST_F(SessionTest, TcpExpiresExactlyWhenClosed) {
    auto session = make("tunnel", 443, 6);
    // For TCP the clock plays no part: the largest possible time does not expire an open session,
    // and time 0 expires a closed one.
    EXPECT_FALSE(session->isExpired(UINT64_MAX));
    session->close();
    EXPECT_TRUE(session->isExpired(0));
}

TEST_F(SessionTest, CloseDestroyAndDestruction) {
    auto session = make();
    session->close();
    EXPECT_EQ(output->cancels, 2);  // directly and through the map
    EXPECT_EQ(input->closes, 1);
    lines.clear();
    session->close();
    // After a close, a second close or a destroy has no effect: no further cancel, no abort and no
    // log line.
    session->destroy();
    EXPECT_EQ(output->cancels, 2);
    EXPECT_EQ(input->aborts, 0);
    EXPECT_TRUE(lines.empty());

    auto second = make();
    auto secondInput = input;
    auto secondOutput = output;
    second->destroy();
    EXPECT_EQ(secondInput->aborts, 1);
    // Like cancel after close, the call arrives twice, directly and through the map.
    EXPECT_EQ(secondOutput->closes, 2);
    EXPECT_TRUE(second->isClosed());
    // Drops the last owning reference, so the destructor runs here; the links held by the
    // transports do not keep the session alive.
    second.reset();
    // Destruction closes input and outputs once more; the transports act once.
    EXPECT_EQ(secondInput->closes, 1);
    EXPECT_EQ(secondOutput->closes, 4);
}

TEST_F(SessionTest, SendErrorClosesSession) {
    auto session = make();
    output->throwOnSend = true;
    // The exception does not reach the sender; it sees 0 and finds the session closed.
    EXPECT_EQ(input->upload(bufferOf({1}), nullptr), 0u);
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(logged("Session:7 send message failed:"));
}

TEST_F(SessionTest, MissingInputRefusesFarSideData) {
    output = std::make_shared<RecordingOutput>(*endPoint("10.0.0.9", 3000, 17, "tunnel"));
    auto session = std::make_shared<Session>(io, nullptr, output);
    // Without an input the data is refused before it is counted, and the log says why.
    EXPECT_EQ(session->sendToInput(bufferOf({1}), nullptr), 0u);
    EXPECT_EQ(session->getRecvPackets(), 0u);
    EXPECT_TRUE(logged("input client is nullptr, can not send to input object"));
}

TEST_F(SessionTest, GameStartEventOnWatchedPortsOnly) {
    // The rule is hex text for the bytes 0A 0B and is tried on far-side data of the listed ports.
    settings()->gameStartMatchRule = "0a0b";
    settings()->gameStartPorts = {3724};
    auto watched = make("tunnel", 3724);
    auto watchedOutput = output;
    // Alignment to whole bytes: the text "10a0b0" holds "0a0b" only across bytes.
    watchedOutput->deliver({0x10, 0xA0, 0xB0});
    EXPECT_TRUE(events.empty());
    watchedOutput->deliver({0xFF, 0x0A, 0x0B, 0x00});
    watchedOutput->deliver({0x0A, 0x0B});
    // Each matching payload reports again; the event is not limited to one per session.
    EXPECT_EQ(events, (std::vector<std::string>{"0 GAME_START_EVENT hearth stone start",
                                                "0 GAME_START_EVENT hearth stone start"}));
    EXPECT_TRUE(logged("up load GAME_START_EVENT."));

    events.clear();
    auto other = make("tunnel", 3725);
    // The same bytes that matched above, but port 3725 is not in the list.
    output->deliver({0x0A, 0x0B});
    EXPECT_TRUE(events.empty());
}

TEST_F(SessionTest, PayloadPatternAlignment) {
    // A pattern must start on a byte boundary but may end in the middle of a byte: "abc" fits AB
    // C0, where the C is the upper half of the second byte. In 0A BC it would start at a lower
    // half and fails. Letter case is ignored, and a pattern with a character that is not a hex
    // digit, like "0g", matches nothing.
    const struct {
        Bytes payload;
        const char* pattern;
        bool match;
    } cases[] = {
        {{0x10, 0xA0, 0xB0}, "0a0b", false},
        {{0x0A, 0x0B}, "0a0b", true},
        {{0x0A, 0x0B}, "0A0B", true},
        {{0x01, 0x0A}, "0a0b", false},
        {{0xAB, 0xC0}, "abc", true},
        {{0x0A, 0xBC}, "abc", false},
        {{0x0A}, "0g", false},
        {{}, "00", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payloadContainsHex(c.payload, c.pattern), c.match) << c.pattern;
    }
    EXPECT_EQ(payloadHexText(bufferOf({0x00, 0xAB, 0x7F}).get()), "00ab7f");
    EXPECT_EQ(payloadHexText(nullptr), "NULL");
}

class CloseRuleTest : public SessionTest {
  protected:
    // Makes a flow that counts as a game: the port is listed and a payload holds CA FE on a byte
    // boundary. closeMatchSession refuses any flow that has not been recognised this way.
    std::shared_ptr<Session> makeGameFlow() {
        settings()->isGameMatchRule = "cafe";
        settings()->gameStartPorts = {5000};
        auto session = make("tunnel", 5000, 17);
        output->deliver({0x00, 0xCA, 0xFE});
        EXPECT_TRUE(session->isGame());
        return session;
    }
    // Runs the io_context until the session closes, within a bound.
    bool runUntilClosed(const std::shared_ptr<Session>& session, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!session->isClosed() && std::chrono::steady_clock::now() < end) {
            // A run that finds no work left marks the context as stopped, and later runs would
            // return at once without this call.
            io->restart();
            // Short slices let the loop look at the bound again even when no handler becomes
            // ready.
            io->run_one_for(std::chrono::milliseconds(50));
        }
        return session->isClosed();
    }
};

TEST_F(CloseRuleTest, RefusedForNonGameFlowsAndWhilePending) {
    auto plain = make("tunnel", 5000, 17);
    plain->closeMatchSession("dead");
    EXPECT_TRUE(logged("close session match failed, is Game:0"));

    auto game = makeGameFlow();
    lines.clear();
    game->closeMatchSession("dead");
    EXPECT_TRUE(logged("close match session:dead"));
    // The flow is a game, but the first rule is still pending, so the second is refused; hence
    // Game:1 in the log where the plain flow gave Game:0.
    game->closeMatchSession("beef");
    EXPECT_TRUE(logged("close session match failed, is Game:1"));
    game->close();
    // Closing dropped the pending wait: the loop has nothing left to wait for.
    const auto start = std::chrono::steady_clock::now();
    // run returns when no work is outstanding. A wait that was still pending would hold it for
    // about four seconds, well beyond the two allowed below.
    io->run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(logged("time out close session"));
}

TEST_F(CloseRuleTest, MatchingPayloadClosesAfterCurrentHandler) {
    auto session = makeGameFlow();
    session->closeMatchSession("dead");
    // As text this is "0dead0", which holds "dead" from the second digit on and therefore not on a
    // byte boundary.
    output->deliver({0x0D, 0xEA, 0xD0});  // only across half bytes
    // Zero handlers ran, so the payload did not even schedule a close.
    EXPECT_EQ(io->poll(), 0u);
    EXPECT_FALSE(session->isClosed());

    output->deliver({0x01, 0xDE, 0xAD});
    // The match only queues the close on the io_context, so the delivery that triggered it can
    // finish with the session still open.
    EXPECT_FALSE(session->isClosed());
    EXPECT_TRUE(logged("match rule:01dead"));
    // The bound of one second is well below the four-second timer, so a close within it must come
    // from the match.
    EXPECT_TRUE(runUntilClosed(session, std::chrono::milliseconds(1000)));
    EXPECT_EQ(input->closes, 1);
}

TEST_F(CloseRuleTest, TimerClosesGameFlowAfterFourSeconds) {
    auto session = makeGameFlow();
    const auto start = std::chrono::steady_clock::now();
    session->closeMatchSession("dead");
    EXPECT_TRUE(runUntilClosed(session, std::chrono::seconds(8)));
    // The limit is slightly under four seconds to allow for timer rounding, and the eight seconds
    // above leave room for a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
    EXPECT_TRUE(logged("time out close session"));
}

TEST_F(SessionTest, SessionTableRecordFollowsSessionSize) {
    SessionInfoManager::instance()->clear();
    auto off = make();
    // The session holds its record weakly, so having no record looks the same as having lost it.
    EXPECT_TRUE(off->getSessionInfo().expired());
    EXPECT_TRUE(SessionInfoManager::instance()->getSessions().empty());
    off->close();
    EXPECT_FALSE(logged("setSessionInfo:"));

    settings()->sessionSize = 1000;
    input = std::make_shared<RecordingInput>();
    auto remote = endPoint("1.2.3.4", 443, 6, "cn2");
    remote->setDnsName("game.example");
    output = std::make_shared<RecordingOutput>(*remote);
    auto on = std::make_shared<Session>(io, input, output);
    // The record is filled by the constructor from the output's remote end point; the transports
    // are not linked to the session here.
    auto record = on->getSessionInfo().lock();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getArea(), "cn2");
    EXPECT_EQ(record->getRemoteAddress(), "1.2.3.4");
    EXPECT_EQ(record->getRemotePort(), 443);
    EXPECT_EQ(record->getProtocol(), 6);
    EXPECT_EQ(record->getDnsName(), "game.example");
    EXPECT_TRUE(logged("session creating, dns:<hidden>, destPort:443"));
    on->close();
    EXPECT_TRUE(logged("setSessionInfo:"));
    // Where the player goes stays out of the log, which may be uploaded.
    EXPECT_FALSE(logged("game.example"));
    EXPECT_FALSE(logged("1.2.3.4"));
    on.reset();
    // The table keeps the record after its session is gone.
    EXPECT_EQ(SessionInfoManager::instance()->getSessions().size(), 1u);
}

TEST_F(SessionTest, RecordGivenWayAtTheTableLimitIsGoneForItsLiveSession) {
    SessionInfoManager::instance()->clear();
    // Room for two records, so the third session pushes one out.
    settings()->sessionSize = 2;
    std::vector<std::shared_ptr<Session>> sessions;
    for (uint16_t port : {5001, 5002, 5003}) {
        input = std::make_shared<RecordingInput>();
        output = std::make_shared<RecordingOutput>(*endPoint("1.2.3.4", port, 17, "cn2"));
        sessions.push_back(std::make_shared<Session>(io, input, output));
    }
    // The oldest record gave way; the live session does not keep it (nor its memory) alive.
    EXPECT_TRUE(sessions[0]->getSessionInfo().expired());
    for (size_t i = 1; i < sessions.size(); ++i) {
        auto record = sessions[i]->getSessionInfo().lock();
        ASSERT_TRUE(record);
        // The index continues the port list: session 1 has 5002 and session 2 has 5003.
        EXPECT_EQ(record->getRemotePort(), 5001 + i);
    }
    const auto records = SessionInfoManager::instance()->getSessions();
    ASSERT_EQ(records.size(), 2u);
    // Records stand in order of creation with the oldest in front, which is the end that gives
    // way.
    EXPECT_EQ(records.front()->getRemotePort(), 5002);
    EXPECT_EQ(records.back()->getRemotePort(), 5003);
    // A cleared table leaves every session without a record.
    SessionInfoManager::instance()->clear();
    // The session is still alive in the vector, which shows that the table was the record's only
    // lasting owner.
    EXPECT_TRUE(sessions[2]->getSessionInfo().expired());
}

}  // namespace
}  // namespace zvproxy
