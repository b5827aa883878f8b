#include "daemon/lwip/lwipTcp.h"

#include <algorithm>

#include "daemon/common/asioTimer.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/lwip/lwipAdapter.h"
#include "daemon/lwip/rateLimiter.h"

namespace zvproxy {

namespace {

std::string ipText(const ip_addr_t& address) {
    char text[48];
    const char* out = ipaddr_ntoa_r(&address, text, sizeof(text));
    return out != nullptr ? std::string(out) : std::string();
}

}  // namespace

LwipTcp::LwipTcp(IoPtr io, tcp_pcb* pcb, const std::string& type, const std::string& cdnHost)
    : m_pcb(pcb), m_io(std::move(io)), m_cdnHost(cdnHost) {
    setType(type);
    m_closed.store(false);
    if (m_io) {
        m_rateTimer = std::make_shared<AsioTimer>(*m_io);
    }
    if (!m_cdnHost.empty()) {
        m_rewriter = std::make_unique<HttpHostRewriter>(m_cdnHost);
        PLOG_DEBUG("lwip local ip:%s cdn:%s type:%s", m_pcb ? ipText(m_pcb->local_ip).c_str() : "",
                   m_cdnHost.c_str(), getType().c_str());
    }
    if (m_pcb != nullptr) {
        tcp_arg(m_pcb, this);
        tcp_recv(m_pcb, &LwipTcp::onRecv);
        tcp_sent(m_pcb, &LwipTcp::onSent);
        tcp_err(m_pcb, &LwipTcp::onError);
        if (!isDirectOutTag(getType())) {
            tcp_nagle_disable(m_pcb);
        }
    }
}

LwipTcp::~LwipTcp() {
    closePcb();
    m_closed.store(true);
    cancelTimers();
}

bool LwipTcp::isTunnelFlow() const {
    return isTunnelOutTag(getType());
}

bool LwipTcp::rateAllows(uint32_t bytes) const {
    return RateLimiterManager::instance()->consumeTcpDownload(bytes);
}

void LwipTcp::detachPcb(tcp_pcb* pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
}

bool LwipTcp::closePcb() {
    if (m_pcb == nullptr) {
        return false;
    }
    tcp_pcb* pcb = m_pcb;
    m_pcb = nullptr;
    detachPcb(pcb);
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        return true;
    }
    return false;
}

void LwipTcp::releasePcb() {
    if (m_pcb != nullptr) {
        detachPcb(m_pcb);
        m_pcb = nullptr;
    }
    m_closed.store(true);
    m_lingering = false;
    cancelTimers();
}

void LwipTcp::cancelTimers() {
    if (m_rateTimer) {
        m_rateTimer->cancel();
        m_rateTimer.reset();
    }
    if (m_lingerTimer) {
        m_lingerTimer->cancel();
        m_lingerTimer.reset();
    }
    m_rateWaitPending.store(false);
}

void LwipTcp::closeSession() {
    if (auto session = getSession()) {
        session->close();
    }
}

// ---- stack callbacks

err_t LwipTcp::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* self = static_cast<LwipTcp*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("tcp receive callback client is null");
        if (p != nullptr) {
            if (pcb != nullptr) {
                tcp_recved(pcb, p->tot_len);
            }
            pbuf_free(p);
        }
        return ERR_OK;
    }
    std::shared_ptr<LwipTcp> keep = self->weak_from_this().lock();
    self->m_abortedHere = false;
    const err_t result = self->receive(pcb, p);
    if (self->m_abortedHere) {
        // The block is gone; a chain the callback did not take is ours to free.
        if (result != ERR_OK && p != nullptr) {
            pbuf_free(p);
        }
        return ERR_ABRT;
    }
    return result;
}

err_t LwipTcp::onSent(void* arg, tcp_pcb*, uint16_t) {
    auto* self = static_cast<LwipTcp*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("tcp send callback client is null");
        return ERR_OK;
    }
    std::shared_ptr<LwipTcp> keep = self->weak_from_this().lock();
    self->m_abortedHere = false;
    const err_t result = self->sent();
    return self->m_abortedHere ? ERR_ABRT : result;
}

void LwipTcp::onError(void* arg, err_t err) {
    auto* self = static_cast<LwipTcp*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("tcp receive error callback client is null");
        return;
    }
    std::shared_ptr<LwipTcp> keep = self->weak_from_this().lock();
    self->error(err);
}

err_t LwipTcp::receive(tcp_pcb* pcb, pbuf* p) {
    if (p == nullptr) {
        PLOG_DEBUG("lwip close tcp client:%p", static_cast<void*>(nullptr));
        if (m_closed.load()) {
            return ERR_OK;
        }
        if (m_uploadQueue.empty()) {
            closeSession();
        } else {
            // What the game sent before its close still goes out first.
            m_closeWhenFlushed = true;
        }
        return ERR_OK;
    }
    if (m_closed.load()) {
        // Closed while the last bytes towards the game are written: what the
        // game still sends has nowhere to go.
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    if (pcb != m_pcb) {
        PLOG_ERROR("tcp receive message but pcb block not equal");
        return ERR_MEM;
    }
    if (!getSession()) {
        PLOG_ERROR("lwip up load tcp message failed, share session is released");
        return ERR_MEM;
    }
    // Refused before anything is parsed or copied: the stack offers the same
    // bytes again later, and a rewrite must see them only once.
    if (m_uploadQueue.size() >= kUploadQueueLimit - 1) {
        return ERR_MEM;
    }
    // A segment lent by the packet input goes on as it is, without a copy.
    BufferPtr buffer = packetOfPbuf(p);
    if (!buffer) {
        buffer = pbufToBuffer(p);
    }
    if (!buffer) {
        PLOG_ERROR("lwip tcp receive message failed contruct buffer failed");
        return ERR_MEM;
    }
    if (m_rewriter) {
        const uint16_t raw = p->tot_len;
        std::vector<uint8_t> out = m_rewriter->process(buffer->cspan());
        pbuf_free(p);
        if (out.empty()) {
            // Held in the rewriter's bounded head: the game must be able to
            // send the rest of it.
            credit(raw);
        } else {
            // The window reopens for the game's bytes only as the rewritten
            // ones are taken, so a slow output holds the game back.
            uploadQueuedOrSent(bytesToBuffer(out.data(), out.size()), raw, true);
        }
        return ERR_OK;
    }
    if (upload(buffer) == 0) {
        return ERR_MEM;
    }
    pbuf_free(p);
    return ERR_OK;
}

err_t LwipTcp::sent() {
    if ((m_closed.load() && !m_lingering) || m_pcb == nullptr) {
        return ERR_OK;
    }
    if (m_outputCache.empty() || tcp_sndbuf(m_pcb) == 0) {
        return ERR_OK;
    }
    drainCache();
    if (m_lingering) {
        if (m_outputCache.empty()) {
            finishClose();
        }
        return ERR_OK;
    }
    resumeAfterDrain();
    return ERR_OK;
}

void LwipTcp::error(err_t err) {
    PLOG_DEBUG("recv tcp error:%d", static_cast<int>(err));
    // The stack has freed the block already.
    m_pcb = nullptr;
    m_closed.store(true);
    m_lingering = false;
    m_closeWhenFlushed = false;
    cancelTimers();
    m_lingerSelf.reset();
    // A reset from the game ends the flow now, not after the idle time-out.
    closeSession();
}

// ---- towards the Session

void LwipTcp::credit(size_t bytes) {
    while (bytes > 0 && m_pcb != nullptr) {
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(bytes, 0xFFFF));
        tcp_recved(m_pcb, chunk);
        bytes -= chunk;
    }
}

uint64_t LwipTcp::upload(BufferPtr buffer) {
    if (m_closed.load() || !getSession()) {
        PLOG_ERROR("lwip up load tcp message failed, share session is released");
        return 0;
    }
    if (!buffer || buffer->empty()) {
        return 0;
    }
    const uint64_t size = buffer->size();
    return uploadQueuedOrSent(std::move(buffer), size, false);
}

void LwipTcp::creditSent(uint64_t& owed, uint64_t sent, bool complete) {
    const uint64_t bytes = complete ? owed : std::min(owed, sent);
    owed -= bytes;
    credit(bytes);
}

uint64_t LwipTcp::uploadQueuedOrSent(BufferPtr buffer, uint64_t owed, bool rewritten) {
    std::shared_ptr<Session> session = getSession();
    if (!session) {
        return 0;
    }
    const size_t size = buffer->size();
    if (!m_uploadQueue.empty()) {
        uint64_t taken = 0;
        // Rewritten bytes are taken from the stack already: they always join
        // the queue, which their unreopened window keeps short.
        if (rewritten || m_uploadQueue.size() < kUploadQueueLimit - 1) {
            m_uploadQueue.push_back({buffer, owed});
            taken = size;
        }
        flush();
        return taken;
    }
    uint64_t sent = session->sendToOutput(buffer, nullptr);
    sent = std::min<uint64_t>(sent, size);
    if (sent != 0) {
        creditSent(owed, sent, sent == size);
    }
    if (sent == size) {
        return size;
    }
    buffer->advance(sent);
    m_uploadQueue.push_back({buffer, owed});
    // Either way the stack's bytes count as taken; the queued rest reopens
    // the window when it is handed over.
    return sent != 0 ? sent : size;
}

void LwipTcp::flush() {
    if (m_flushing || m_closed.load()) {
        return;
    }
    std::shared_ptr<Session> session = getSession();
    if (!session) {
        return;
    }
    m_flushing = true;
    while (!m_uploadQueue.empty() && !m_closed.load()) {
        Queued& entry = m_uploadQueue.front();
        const size_t size = entry.buffer->size();
        uint64_t sent = session->sendToOutput(entry.buffer, nullptr);
        sent = std::min<uint64_t>(sent, size);
        if (sent == 0) {
            break;
        }
        creditSent(entry.owed, sent, sent == size);
        if (sent < size) {
            entry.buffer->advance(sent);
            break;
        }
        m_uploadQueue.pop_front();
    }
    m_flushing = false;
    if (m_uploadQueue.empty() && m_closeWhenFlushed && !m_closed.load()) {
        m_closeWhenFlushed = false;
        session->close();
    }
}

// ---- towards the game

uint64_t LwipTcp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (!buffer) {
        return 0;
    }
    const size_t size = buffer->size();
    if (m_closed.load() || m_pcb == nullptr) {
        PLOG_DEBUG("send message(length:%u) lwip tcp failed, lwip tcp is close", static_cast<unsigned>(size));
        return 0;
    }
    if (size == 0) {
        resumeOutput();
        return 0;
    }
    const bool limited = isTunnelFlow() && ClientConfigure::instance()->tcpRateLimit != 0;
    if (limited && !rateAllows(static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)))) {
        // Parked, not dropped: written once the rate allows.
        m_outputCache.push_back({buffer, false});
        armRateTimer(kRateRefusedTicks);
        return 0;
    }
    if (m_outputCache.empty() && size <= m_pcb->snd_buf) {
        const size_t written = writeStep(buffer, size);
        if (written < size) {
            PLOG_ERROR("send buffer size:%u true send size:%u failed", static_cast<unsigned>(size),
                       static_cast<unsigned>(written));
            // The rest is kept and written from the sent callback; the output
            // stays paused until then.
            buffer->advance(written);
            m_outputCache.push_back({buffer, true});
            if (written == 0 && m_pcb != nullptr && m_pcb->unsent == nullptr && m_pcb->unacked == nullptr) {
                armRateTimer(kRatePollTicks);
            }
            return written;
        }
        resumeOutput();
        return written;
    }
    m_outputCache.push_back({buffer, true});
    const size_t written = drainCache();
    if (m_outputCache.empty()) {
        resumeOutput();
    }
    return written;
}

size_t LwipTcp::writeStep(const BufferPtr& buffer, size_t limit, bool push) {
    if (m_pcb == nullptr) {
        return 0;
    }
    const size_t n = std::min<size_t>({buffer->size(), limit, m_pcb->snd_buf});
    // A large piece is lent to the stack rather than copied: its segments hold the buffer until the game
    // has acknowledged them (the buffer's bytes never change once given to this object). Only from a
    // buffer whose read filled at least half of it, so that the buffers held stay within twice the bytes
    // queued: the stack queues one stretch of the stream, so every buffer but the two at its ends lies in
    // it whole. A read that waited in the output cache goes in as many pieces as the window lets through,
    // each lent alike; where its bytes end in the buffer is where the read ended, however much of it has
    // gone in already.
    const bool lend = n >= kLendBytes && 2 * (buffer->offset() + buffer->size()) >= buffer->capacity();
    // One write takes at most 16 bits of data; a larger piece goes in several, each a whole number of
    // segments, and the stack sends them together, in segments as large as the interface takes (so a
    // lent large segment is one link, not the tail of one write and the head of the next).
    size_t done = 0;
    while (done < n) {
        const size_t chunk = std::min<size_t>(n - done, 0xFFFF - 0xFFFF % STACK_TCP_MSS);
        const uint8_t more = done + chunk < n ? TCP_WRITE_FLAG_MORE : 0;
        const uint8_t* data = buffer->c_data() + done;
        const auto length = static_cast<uint16_t>(chunk);
        const err_t written =
            lend && chunk >= kLendBytes
                ? tcp_write_lent(m_pcb, data, length, more, &lendBufferBytes, buffer.get())
                : tcp_write(m_pcb, data, length, static_cast<uint8_t>(TCP_WRITE_FLAG_COPY | more));
        if (written != ERR_OK) {
            PLOG_ERROR("lwip tcp write output buffer failed err:%d, size:%u, buffer size:%u",
                       static_cast<int>(written), static_cast<unsigned>(chunk),
                       static_cast<unsigned>(buffer->size()));
            break;
        }
        done += chunk;
    }
    if (done != 0 && push) {
        pushOutput();
    }
    return done;
}

void LwipTcp::pushOutput() {
    if (m_pcb != nullptr && tcp_output(m_pcb) != ERR_OK) {
        // The bytes are in the stack's queue already and go out with its next
        // round; counting them as unwritten would queue them twice.
        PLOG_ERROR("lwip tcp output cache failed");
    }
}

size_t LwipTcp::drainCache() {
    size_t written = 0;
    const bool limited = isTunnelFlow() && ClientConfigure::instance()->tcpRateLimit != 0;
    while (!m_outputCache.empty() && m_pcb != nullptr) {
        Cached& entry = m_outputCache.front();
        const size_t size = entry.buffer->size();
        size_t allowance = size;
        if (!entry.charged && limited) {
            if (rateAllows(static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)))) {
                entry.charged = true;
            } else if (size > kRateSlice && rateAllows(kRateSlice)) {
                allowance = kRateSlice;
            } else {
                if (!m_rateWaitPending.exchange(true)) {
                    armRateTimer(kRatePollTicks);
                }
                break;
            }
        } else {
            entry.charged = true;
        }
        // Sent together below: what the cache holds leaves in as few segments as the window allows,
        // also when it was kept in small pieces or is let through in rate slices.
        const size_t n = writeStep(entry.buffer, allowance, false);
        written += n;
        if (n == size) {
            m_outputCache.pop_front();
            continue;
        }
        entry.buffer->advance(n);
        if (n == allowance && allowance < size) {
            // A slice went out; the rest is charged on its own.
            entry.charged = false;
            continue;
        }
        if (n == 0 && m_pcb->unsent == nullptr && m_pcb->unacked == nullptr) {
            // Nothing in flight will bring a sent callback: look again soon.
            armRateTimer(kRatePollTicks);
        }
        break;
    }
    if (written != 0) {
        pushOutput();
    }
    return written;
}

void LwipTcp::resumeOutput() {
    if (m_closed.load()) {
        return;
    }
    if (std::shared_ptr<Session> session = getSession()) {
        session->startOutputRead(BufferPtr());
    }
}

bool LwipTcp::cacheAllowsResume() const {
    if (m_outputCache.size() > kOutputCacheResume) {
        return false;
    }
    size_t bytes = 0;
    for (const Cached& entry : m_outputCache) {
        bytes += entry.buffer->size();
    }
    return bytes <= kOutputCacheResumeBytes;
}

void LwipTcp::resumeAfterDrain() {
    if (!cacheAllowsResume()) {
        return;
    }
    if (!isTunnelFlow() || ClientConfigure::instance()->tcpRateLimit == 0) {
        resumeOutput();
        return;
    }
    // With bytes in the bucket the output reads on at once; an empty bucket
    // is polled until it refills, so the output never reads what the rate
    // would only park.
    if (rateAllows(0)) {
        resumeOutput();
        return;
    }
    if (!m_rateWaitPending.exchange(true)) {
        armRateTimer(kRatePollTicks);
    }
}

void LwipTcp::armRateTimer(uint64_t ticks) {
    if (!m_rateTimer) {
        return;
    }
    std::weak_ptr<LwipTcp> weak = weak_from_this();
    m_rateTimer->async_wait_times(ticks, [weak] {
        if (auto self = weak.lock()) {
            self->onRateTimer();
        }
    });
}

void LwipTcp::onRateTimer() {
    m_rateWaitPending.store(false);
    if (m_closed.load() && !m_lingering) {
        return;
    }
    drainCache();
    if (m_lingering) {
        if (m_outputCache.empty()) {
            finishClose();
        }
        return;
    }
    if (!isTunnelFlow() || ClientConfigure::instance()->tcpRateLimit == 0 || rateAllows(0)) {
        if (cacheAllowsResume()) {
            resumeOutput();
        }
        return;
    }
    m_rateWaitPending.store(true);
    armRateTimer(kRatePollTicks);
}

// ---- closing

void LwipTcp::close() {
    if (m_closed.exchange(true)) {
        return;
    }
    m_closeWhenFlushed = false;
    // What the Session never took is dropped; the window is reopened for it
    // so that the close does not turn into a reset that would also throw away
    // what is still on its way to the game.
    for (const Queued& entry : m_uploadQueue) {
        credit(entry.owed);
    }
    m_uploadQueue.clear();
    if (m_pcb != nullptr && !m_outputCache.empty() && m_io) {
        std::shared_ptr<LwipTcp> self = weak_from_this().lock();
        if (self) {
            // The bytes for the game are written before the close goes out.
            m_lingering = true;
            m_lingerSelf = std::move(self);
            m_lingerTimer = std::make_shared<AsioTimer>(*m_io);
            std::weak_ptr<LwipTcp> weak = m_lingerSelf;
            m_lingerTimer->async_wait_times(kLingerTicks, [weak] {
                if (auto flow = weak.lock()) {
                    PLOG_DEBUG("lwip tcp close gave up on %u cached buffers",
                               static_cast<unsigned>(flow->m_outputCache.size()));
                    flow->m_outputCache.clear();
                    flow->finishClose();
                }
            });
            drainCache();
            if (!m_outputCache.empty()) {
                return;
            }
        }
    }
    finishClose();
}

LwipTcp::Close LwipTcp::finishClose() {
    m_lingering = false;
    Close result = Close::kNone;
    if (closePcb()) {
        m_abortedHere = true;
        result = Close::kAborted;
    }
    m_outputCache.clear();
    cancelTimers();
    // Callers hold their own reference while this runs.
    m_lingerSelf.reset();
    return result;
}

void LwipTcp::abort() {
    const bool wasOpen = !m_closed.exchange(true);
    if (wasOpen || m_lingering) {
        m_lingering = false;
        if (m_pcb != nullptr) {
            tcp_pcb* pcb = m_pcb;
            m_pcb = nullptr;
            detachPcb(pcb);
            tcp_abort(pcb);
            m_abortedHere = true;
        }
    }
    m_uploadQueue.clear();
    m_outputCache.clear();
    cancelTimers();
    m_lingerSelf.reset();
}

}  // namespace zvproxy
