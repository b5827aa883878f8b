#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/inputTransportBase.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/httpRequestParser.h"

namespace zvproxy {

class AsioTimer;

// The local side of one game TCP connection accepted by the stack. What the
// game sends goes to the Session (kept while the output cannot take it, with
// the stack's receive window closed behind it); what the output delivers is
// written into the stack (kept while the stack's send buffer is full, with the
// output paused). Tunnel-type flows are held to the TCP download rate; flows
// with a CDN host get each HTTP request's Host rewritten. Engine thread only.
class LwipTcp : public InputTransportBase, public std::enable_shared_from_this<LwipTcp> {
  public:
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;

    // The upload queue holds at most kUploadQueueLimit - 1 buffers.
    static constexpr size_t kUploadQueueLimit = 30;
    // More buffers than this left in the output cache keep the output paused.
    static constexpr size_t kOutputCacheResume = 30;
    // And so do more than 64 KB, a quarter of a busy stream's read: a flow whose game takes its bytes
    // slower than its output brings them would otherwise hold up to 30 large reads here (several MB a
    // flow), written into the stack long after they were read, from memory the cache no longer holds.
    // The output reads on once the game has taken all but a segment of what waits, while the send
    // buffer still holds several reads for the game.
    static constexpr size_t kOutputCacheResumeBytes = 65536;
    static constexpr uint64_t kRateRefusedTicks = 358;
    static constexpr uint64_t kRatePollTicks = 10;
    // How long a closed flow may take to hand its last bytes to the game.
    static constexpr uint64_t kLingerTicks = 30 * 1024;
    // Download bytes charged at a time when a buffer is larger than the rate
    // lets through at once.
    static constexpr uint32_t kRateSlice = 1024;
    // Pieces of at least this many bytes, from a buffer whose read filled at least half of it, are lent
    // to the stack instead of copied into it; a smaller one would hold a whole read buffer for a few
    // bytes, and its copy costs less than the link.
    static constexpr size_t kLendBytes = 8192;

    // Binds the stack callbacks of pcb to this object.
    LwipTcp(IoPtr io, tcp_pcb* pcb, const std::string& type, const std::string& cdnHost);
    ~LwipTcp() override;

    // Bytes from the output towards the game. Everything given is kept (in
    // the stack or the output cache); the result is what went into the stack
    // by this call, and less than the buffer pauses the output. The caller
    // must not write into the buffer afterwards: a large one is lent to the
    // stack as it is until the game has acknowledged its bytes.
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    // Bytes from the game towards the Session: taken or queued (the result),
    // 0 when nothing could be accepted.
    uint64_t upload(BufferPtr buffer) override;
    // Orderly close; bytes still cached for the game are written first.
    void close() override;
    // Reset of the stack connection.
    void abort() override;
    std::string describe() override { return std::string(); }
    // Hands queued upload data to the Session.
    void flush() override;

    // Forgets the control block without any stack call (the caller lets the
    // stack drop it).
    void releasePcb();

    tcp_pcb* pcb() const { return m_pcb; }
    size_t uploadQueued() const { return m_uploadQueue.size(); }
    size_t outputCached() const { return m_outputCache.size(); }
    bool isTunnelFlow() const;

    static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
    static err_t onSent(void* arg, tcp_pcb* pcb, uint16_t length);
    static void onError(void* arg, err_t err);

  private:
    struct Queued {
        BufferPtr buffer;
        // Bytes of the game's stream whose window is reopened as this entry is
        // handed over: its size for bytes as received, the received bytes
        // behind it for rewritten ones.
        uint64_t owed;
    };
    struct Cached {
        BufferPtr buffer;
        bool charged;  // counted against the download rate
    };
    enum class Close { kNone, kAborted };

    err_t receive(tcp_pcb* pcb, pbuf* p);
    err_t sent();
    void error(err_t err);
    uint64_t uploadQueuedOrSent(BufferPtr buffer, uint64_t owed, bool rewritten);
    // Reopens the window for `sent` bytes of an entry handed over (all that
    // it still owes once it is complete).
    void creditSent(uint64_t& owed, uint64_t sent, bool complete);
    void credit(size_t bytes);
    // Writes at most the free send buffer of one buffer; the bytes taken. The
    // stack sends them at once unless push is false (the caller pushes).
    size_t writeStep(const BufferPtr& buffer, size_t limit, bool push = true);
    void pushOutput();
    // Writes what fits from the cache; the bytes written.
    size_t drainCache();
    void resumeOutput();
    void resumeAfterDrain();
    // Whether what the output cache holds lets the output read on.
    bool cacheAllowsResume() const;
    void armRateTimer(uint64_t ticks);
    void onRateTimer();
    bool rateAllows(uint32_t bytes) const;
    static void detachPcb(tcp_pcb* pcb);
    // Takes the control block from this object, unhooks it and closes it,
    // aborting it when the close fails; true when it was aborted.
    bool closePcb();
    Close finishClose();
    void closeSession();
    void cancelTimers();

    tcp_pcb* m_pcb;
    IoPtr m_io;
    std::deque<Cached> m_outputCache;
    std::deque<Queued> m_uploadQueue;
    std::shared_ptr<AsioTimer> m_rateTimer;
    std::shared_ptr<AsioTimer> m_lingerTimer;
    std::atomic<bool> m_rateWaitPending{false};
    std::string m_cdnHost;
    std::unique_ptr<HttpHostRewriter> m_rewriter;
    bool m_flushing = false;
    // The game closed its side while upload data was still queued: the
    // Session is closed once the queue is handed over.
    bool m_closeWhenFlushed = false;
    // Closed with bytes still cached for the game; kept alive until written.
    bool m_lingering = false;
    std::shared_ptr<LwipTcp> m_lingerSelf;
    // Set when this object aborted its control block, so that a stack
    // callback running at the time answers ERR_ABRT.
    bool m_abortedHere = false;
};

}  // namespace zvproxy
