#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"

namespace zvproxy {

class Session;

// The local side of a flow: where the game's packets enter the engine and where
// the answers are written back.
class InputTransportBase {
  public:
    InputTransportBase();
    InputTransportBase(const InputTransportBase&) = delete;
    InputTransportBase& operator=(const InputTransportBase&) = delete;
    virtual ~InputTransportBase();

    // Writes data that came from the far side to the local side.
    virtual uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) = 0;
    // Passes stream data from the local side to the session.
    virtual uint64_t upload(BufferPtr buffer) = 0;
    // Datagram form of upload; inputs that take no datagrams keep this "not taken".
    virtual uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint);
    // Orderly close; may be called more than once, later calls change nothing.
    virtual void close() = 0;
    virtual int32_t handle();
    // Immediate reset of the local side.
    virtual void abort();
    virtual void cancel();
    virtual std::string describe() = 0;
    // Offers again, in order, what the session did not take.
    virtual void flush();

    void setSession(const std::weak_ptr<Session>& session) { m_session = session; }
    std::shared_ptr<Session> getSession() const { return m_session.lock(); }
    // The flow's outTag; empty until set.
    const std::string& getType() const { return *m_type; }
    void setType(const std::string& type);
    bool isClosed() const { return m_closed.load(); }

  protected:
    std::weak_ptr<Session> m_session;

  private:
    // An input is made for every flow, and its outTag is one of the few route
    // names of the configuration: each name is kept once for the process, and
    // never let go, so that every input only points at its own.
    const std::string* m_type;

  protected:
    std::atomic<bool> m_closed{false};
};

// The keep-and-flush rule that every input follows: data the session did not
// take (result 0) is kept with its end point and offered again, in arrival
// order, on the next flush. While anything is kept, new data queues behind it
// so that a datagram never overtakes an older one.
class KeptData {
  public:
    using Pass = std::function<uint64_t(const BufferPtr&, const std::shared_ptr<EndPointAdapter>&)>;

    // Bounds what an input holds for an output that never connects; past it
    // the newest data is refused (offer returns false).
    explicit KeptData(size_t maxKept = 4096) : m_maxKept(maxKept) {}

    // Returns the pass result, 0 when the data was kept (or refused because
    // the bound is reached; then `dropped` is counted).
    uint64_t offer(const Pass& pass, BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint);
    // Offers the kept data in order and stops at the first that is not taken.
    void flush(const Pass& pass);

    size_t size() const { return m_kept.size(); }
    uint64_t dropped() const { return m_dropped; }
    void clear() { m_kept.clear(); }

  private:
    std::deque<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> m_kept;
    size_t m_maxKept;
    uint64_t m_dropped = 0;
    bool m_flushing = false;
};

}  // namespace zvproxy
