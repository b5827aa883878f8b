/*
 * Carries one flow between an input and an output transport and decides when it ends. sendToOutput
 * goes through forward, which can open further outputs for DNS datagrams of other end point types;
 * sendToInput first searches the payload for hexadecimal patterns that report a game start, mark a
 * game flow or close the session. Traffic moves the idle deadline that isExpired reads. close and
 * destroy both set m_closed, stop the transports and tell the owner, but only close leaves a
 * linger time. Patterns, the extra outputs and the output factory sit in m_rare, which is created
 * on first need.
 */
#include "daemon/common/session.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "daemon/common/asioTimer.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/eventUpLoad.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/sessionInfoManager.h"

namespace zvproxy {

namespace {

constexpr uint8_t kTcp = 6;

int nibbleOf(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A missing buffer, or one without data, becomes an empty span, which no pattern matches, so the
// searches need no null check of their own.
std::span<const uint8_t> payloadOf(const BufferPtr& buffer) {
    if (!buffer || buffer->c_data_raw() == nullptr) {
        return {};
    }
    return buffer->cspan();
}

}  // namespace

bool payloadContainsHex(std::span<const uint8_t> payload, const std::string& pattern) {
    if (pattern.empty()) {
        return false;
    }
    std::vector<int> nibbles;
    nibbles.reserve(pattern.size());
    for (char c : pattern) {
        const int nibble = nibbleOf(c);
        if (nibble < 0) {
            // A hexadecimal text never holds such a character.
            return false;
        }
        nibbles.push_back(nibble);
    }
    // Rounds up for an odd number of digits: "abc" needs 2 bytes and matches AB C7, as only the
    // high half of the second byte is compared.
    const size_t patternBytes = (nibbles.size() + 1) / 2;
    if (patternBytes > payload.size()) {
        return false;
    }
    // Matches begin only at a byte of the payload, never in the middle of one.
    for (size_t start = 0; start + patternBytes <= payload.size(); ++start) {
        bool match = true;
        for (size_t n = 0; n < nibbles.size() && match; ++n) {
            const uint8_t byte = payload[start + n / 2];
            const int have = (n % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
            match = have == nibbles[n];
        }
        if (match) {
            return true;
        }
    }
    return false;
}

std::string payloadHexText(const BufferAllocated* buffer) {
    if (buffer == nullptr || buffer->c_data_raw() == nullptr) {
        return "NULL";
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(buffer->size() * 2);
    for (uint8_t byte : buffer->cspan()) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Without a table, m_output is the one output to visit. With a table it is an entry like the
// others, since forward files it there first.
template <typename F>
void Session::eachFiledOutput(F f) {
    OutputsByType* outputs = filedOutputs();
    if (outputs == nullptr) {
        if (m_output) {
            f(*m_output);
        }
        return;
    }
    for (auto& entry : *outputs) {
        if (entry.second) {
            f(*entry.second);
        }
    }
}

Session::Session(IoPtr io, std::shared_ptr<InputTransportBase> input,
                 std::shared_ptr<OutputTransportBase> output)
    : m_input(std::move(input)), m_output(std::move(output)), m_io(std::move(io)) {
    // Set before the early return, so a session without an output has a deadline as well.
    setExpire(kIdleSeconds);
    if (!m_output) {
        return;
    }
    EndPointAdapter remote = m_output->getRemoteEndPoint();

    const ClientConfigure& settings = *ClientConfigure::instance();
    if (settings.sessionSize != 0) {
        // The name stays in the table; the engine log goes to the app, whose
        // log book may be uploaded, so it never carries where a player goes.
        PLOG_DEBUG("session creating, dns:%s, destPort:%u", remote.getDnsName().empty() ? "" : "<hidden>",
                   remote.getPort());
        m_sessionInfoId =
            SessionInfoManager::instance()
                ->createSessionInfo(remote.getType(), remote.getIpv4HostOrder(), remote.getPort(),
                                    remote.getTransportProtocol(), remote.getDnsName())
                ->getId();
    }
    // Other ports get no patterns here, so the searches in sendToInput return early for their
    // sessions.
    if (settings.gameStartPorts.count(remote.getPort()) != 0) {
        if (!settings.gameStartMatchRule.empty() || !settings.isGameMatchRule.empty()) {
            rare().rules.gameStart = settings.gameStartMatchRule;
            rare().rules.isGame = settings.isGameMatchRule;
        }
    }
}

// The owner is not told from here, only from close and destroy. m_output is closed directly and
// again through eachFiledOutput, so closing an output has to bear repetition.
Session::~Session() {
    if (m_input) {
        m_input->close();
    }
    if (m_output) {
        m_output->close();
    }
    eachFiledOutput([](OutputTransportBase& output) { output.close(); });
    if (m_rare) {
        m_rare->outputs.reset();
    }
    m_io.reset();
    m_closed.store(true);
}

Session::Rare& Session::rare() {
    if (!m_rare) {
        m_rare = std::make_unique<Rare>();
    }
    return *m_rare;
}

// An empty factory removes the stored one, without creating m_rare just for that; DNS outputs then
// come from the owner.
void Session::setOutputFactory(OutputFactory factory) {
    if (factory) {
        rare().outputFactory = std::move(factory);
    } else if (m_rare) {
        m_rare->outputFactory = nullptr;
    }
}

// The owner is held weakly, so the session does not keep it alive. The id is what onSessionClosed
// passes back.
void Session::setOwner(std::weak_ptr<SessionOwner> owner, uint64_t id, bool dnsOutputs) {
    m_owner = std::move(owner);
    m_ownerId = id;
    m_ownerMakesDnsOutputs = dnsOutputs;
}

std::shared_ptr<OutputTransportBase> Session::makeDnsOutput(
    const std::shared_ptr<EndPointAdapter>& endPoint) {
    // A factory set on the session wins over the owner, even when it returns null.
    if (m_rare && m_rare->outputFactory) {
        return m_rare->outputFactory(endPoint);
    }
    auto owner = m_owner.lock();
    return owner ? owner->makeDnsOutput(endPoint) : nullptr;
}

void Session::setExpire(uint64_t seconds) {
    // A closed session keeps the deadline that close gave it, so late traffic cannot prolong the
    // linger time.
    if (!m_closed.load()) {
        m_expire = static_cast<uint32_t>(sessionClock.load() + seconds);
    }
}

bool Session::isExpired(uint64_t now) const {
    // An idle TCP flow does not expire: only closing ends it, and then at once. Everything else
    // goes by the deadline, whose own second still counts as alive: with m_expire at 100, it
    // expires at 101.
    if (m_output && m_output->getRemoteEndPoint().getTransportProtocol() == kTcp) {
        return m_closed.load();
    }
    return m_expire < now;
}

std::weak_ptr<SessionInfo> Session::getSessionInfo() const {
    return SessionInfoManager::instance()->findSessionInfo(m_sessionInfoId);
}

std::string Session::getType() const {
    return m_input ? m_input->getType() : std::string();
}

EndPointAdapter Session::getRemoteEndPoint() const {
    if (!m_output) {
        return EndPointAdapter(boost::asio::ip::address_v4(), 0, 0, std::string(), 0, 0);
    }
    return m_output->getRemoteEndPoint();
}

int32_t Session::outputHandle() const {
    return m_output ? m_output->socketHandle() : 0;
}

// Needs m_output, which sendToOutput checks. Say the flow's output has type A and a DNS datagram
// of type B arrives: the table starts with A, an output for B is made and filed, and 0 is
// returned; the next datagram of type B finds that output and is sent.
uint64_t Session::forward(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& endPoint) {
    if (endPoint && endPoint->getPort() == kDnsPort && makesDnsOutputs()) {
        const std::string key = endPoint->getType();
        OutputsByType* outputs = filedOutputs();
        if (outputs == nullptr) {
            // The flow's own output answers for its type.
            rare().outputs = std::make_unique<OutputsByType>();
            outputs = m_rare->outputs.get();
            (*outputs)[m_output->getRemoteEndPoint().getType()] = m_output;
        }
        auto known = outputs->find(key);
        if (known != outputs->end()) {
            return known->second->send(buffer, endPoint);
        }
        auto made = makeDnsOutput(endPoint);
        if (!made) {
            PLOG_ERROR("create udp dns session type:%s failed", key.c_str());
            return 0;
        }
        // Handed a weak pointer, as a shared one would let the session and an output it owns keep
        // each other alive.
        made->setSession(weak_from_this());
        (*outputs)[key] = made;
        PLOG_DEBUG("create udp dns session type:%s, remote:%s", key.c_str(), endPoint->toString().c_str());
        // Not sent now: the input keeps the datagram and offers it again once
        // the new output has connected and asked for a flush.
        return 0;
    }
    return m_output->send(buffer, endPoint);
}

uint64_t Session::sendToOutput(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!m_output) {
        PLOG_ERROR("output client is nullptr, can not send");
        return 0;
    }
    try {
        m_sendBytes += buffer ? static_cast<uint32_t>(buffer->size()) : 0;
        m_sendPackets += 1;
        const uint64_t sent = forward(buffer, endPoint);
        // Data that was not taken leaves the deadline alone, so repeated failed attempts do not
        // keep an idle flow alive.
        if (sent == 0) {
            return 0;
        }
        setExpire(kIdleSeconds);
        return sent;
    } catch (const boost::system::system_error& error) {
        // A system_error from a transport ends the whole session and reaches the caller as 0;
        // other exception types pass through.
        close();
        PLOG_DEBUG("Session:%u send message failed:%s", static_cast<unsigned>(outputHandle()), error.what());
        return 0;
    }
}

uint64_t Session::sendToInput(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!m_input) {
        PLOG_ERROR("input client is nullptr, can not send to input object");
        return 0;
    }
    try {
        // The three searches only look at the payload and do not hold it back, so even a packet
        // that triggers the close rule is handed to the input.
        detectGameStart(buffer);
        markGameFlow(buffer);
        matchRule(buffer);
        // Unlike in sendToOutput, the deadline moves before the send and whatever its result.
        setExpire(kIdleSeconds);
        m_recvBytes += buffer ? static_cast<uint32_t>(buffer->size()) : 0;
        m_recvPackets += 1;
        return m_input->send(buffer, endPoint);
    } catch (const boost::system::system_error& error) {
        close();
        PLOG_DEBUG("Session:%u send message failed:%s", static_cast<unsigned>(outputHandle()), error.what());
        return 0;
    }
}

uint64_t Session::uploadDatagram(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    return m_input ? m_input->upload(std::move(buffer), std::move(endPoint)) : 0;
}

void Session::flushInput() {
    // Once closing has begun a flush does nothing, even while the input is still being shut down.
    if (!m_closed.load() && m_input) {
        m_input->flush();
    }
}

void Session::startOutputRead(BufferPtr buffer) {
    if (m_output) {
        m_output->startReceive(std::move(buffer));
    }
}

void Session::asyncSendToOutput(BufferPtr buffer, AsyncIoHandler handler) {
    if (m_output) {
        m_output->asyncSend(std::move(buffer), std::move(handler));
    }
}

void Session::switchBasicFlow(uint8_t flag) {
    // An output that cannot move ends the flow from inside the call.
    const std::shared_ptr<Session> self = weak_from_this().lock();
    if (m_output) {
        m_output->switchBasicFlow(flag);
    }
    // The outputs of the flow's other DNS types move with it.
    if (OutputsByType* outputs = filedOutputs(); outputs != nullptr && !m_closed.load()) {
        for (auto& entry : *outputs) {
            // m_output may be in the table too and has already been switched above.
            if (entry.second && entry.second != m_output) {
                entry.second->switchBasicFlow(flag);
            }
        }
    }
}

void Session::detectGameStart(const BufferPtr& buffer) {
    const MatchRules* patterns = rules();
    if (patterns == nullptr || patterns->gameStart.empty() ||
        !payloadContainsHex(payloadOf(buffer), patterns->gameStart)) {
        return;
    }
    EventUpLoad::instance()->uploadMessage(0, "GAME_START_EVENT", "hearth stone start");
    PLOG_INFO("up load GAME_START_EVENT.");
}

void Session::markGameFlow(const BufferPtr& buffer) {
    const MatchRules* patterns = rules();
    // Once marked, the flow is no longer searched for this pattern. closeMatchSession acts only on
    // marked flows.
    if (m_isGame || patterns == nullptr || patterns->isGame.empty()) {
        return;
    }
    if (payloadContainsHex(payloadOf(buffer), patterns->isGame)) {
        m_isGame = true;
    }
}

// The pattern comes from closeMatchSession; while it is empty, nothing is searched.
void Session::matchRule(const BufferPtr& buffer) {
    const MatchRules* patterns = rules();
    if (patterns == nullptr || patterns->close.empty() ||
        !payloadContainsHex(payloadOf(buffer), patterns->close)) {
        return;
    }
    dropCloseTimer();
    if (m_io) {
        // Posted so that close does not run inside sendToInput, which still has this packet to
        // hand on. The captured pointer keeps the session alive until then. A further match may
        // post again, and close returns early the second time.
        boost::asio::post(*m_io, [self = shared_from_this()] { self->close(); });
    }
    PLOG_INFO("match rule:%s", payloadHexText(buffer.get()).c_str());
}

// Closes the session on the first payload that matches rule, or when the wait runs out. It needs a
// marked game flow, a rule, an io_context and no wait already pending; otherwise it only logs, and
// a rule already waiting stays in force.
void Session::closeMatchSession(const std::string& rule) {
    if (m_isGame && !(rules() && rules()->closeTimer) && !rule.empty() && m_io) {
        MatchRules& patterns = rare().rules;
        patterns.close = rule;
        PLOG_INFO("close match session:%s, %p", rule.c_str(), static_cast<void*>(this));
        patterns.closeTimer = std::make_shared<AsioTimer>(*m_io);
        patterns.closeTimer->async_wait_times(AsioTimer::Duration(kCloseRuleWaitTicks),
                                              [self = shared_from_this()] {
                                                  PLOG_INFO("time out close session");
                                                  self->close();
                                              });
        return;
    }
    PLOG_INFO("close session match failed, is Game:%d", m_isGame ? 1 : 0);
}

void Session::close() {
    if (m_closed.load()) {
        return;
    }
    // Comes first because it reads the remote end point from m_output, which is cancelled below.
    setSessionInfo();
    // Has to precede m_closed, after which setExpire changes nothing. A session that is not TCP
    // stays unexpired for this linger time.
    m_expire = static_cast<uint32_t>(sessionClock.load() + kLingerSeconds);
    // Marked first: a transport that calls back into close while being
    // cancelled must find the session already closing.
    m_closed.store(true);
    if (m_output) {
        // Outputs are only cancelled here; the destructor closes them.
        m_output->cancel();
    }
    eachFiledOutput([](OutputTransportBase& output) { output.cancel(); });
    if (m_input) {
        m_input->close();
    }
    // A pending close-rule wait has nothing left to do; dropping it also lets
    // go of the reference its handler holds.
    dropCloseTimer();
    notifyClosed();
}

void Session::dropCloseTimer() {
    MatchRules* patterns = rules();
    // Does nothing without a pending wait, so matchRule can drop the timer and close can call this
    // again later.
    if (patterns != nullptr && patterns->closeTimer) {
        patterns->closeTimer->cancel();
        patterns->closeTimer.reset();
    }
}

// Runs once: close and destroy both mark the session closed first.
void Session::notifyClosed() {
    // An owner that is already gone is skipped; the lock keeps a living one in place during the
    // call.
    if (auto owner = m_owner.lock()) {
        owner->onSessionClosed(m_ownerId);
    }
}

// The immediate end: the input is aborted rather than closed, the outputs are closed at once and
// no linger time is set.
void Session::destroy() {
    // exchange sets the flag and reports its old value in one step, so of several destroy calls
    // just one goes on. After close this returns here, and the outputs wait for the destructor.
    if (m_closed.exchange(true)) {
        return;
    }
    setSessionInfo();
    if (m_input) {
        m_input->abort();
    }
    if (m_output) {
        m_output->close();
    }
    eachFiledOutput([](OutputTransportBase& output) { output.close(); });
    dropCloseTimer();
    // The timer was built on this io_context, so it is dropped before the session gives up its
    // share. Without m_io, matchRule posts nothing and closeMatchSession arms nothing.
    m_io.reset();
    notifyClosed();
}

// Stores nothing: it writes the byte totals to the debug log, and only when sessionSize is not 0.
void Session::setSessionInfo() const {
    if (!m_output || ClientConfigure::instance()->sessionSize == 0) {
        return;
    }
    const EndPointAdapter remote = m_output->getRemoteEndPoint();
    PLOG_DEBUG("setSessionInfo:%p type:%s, remote port:%d, recvBytes:%d, sendBytes:%d",
               static_cast<const void*>(this), remote.getType().c_str(), remote.getPort(),
               static_cast<int>(m_recvBytes), static_cast<int>(m_sendBytes));
}

void Session::printStat() const {
    PLOG_TRACE("Session:%u stat receive bytes:%u, send bytes:%u, recv pkg:%u, send pkg:%u",
               static_cast<unsigned>(outputHandle()), m_recvBytes, m_sendBytes, m_recvPackets, m_sendPackets);
}

}  // namespace zvproxy
