/*
 * Runs engine starts one after another on a single thread and hands the engine's events to a
 * listener. A start text is left in a one-place slot, from which the thread takes it, gets or
 * makes the bridge and calls its start. The mutex covers the slot, the bridge pointer and two
 * counters; callers copy the shared pointer under it and use the bridge after releasing it, so
 * engine callbacks do not meet a lock held by the adapter. The listener pointer is read without
 * that lock and so has to be set before the first start.
 */
#include "daemon/bridge/zvVPNAdapter.h"

#include <pthread.h>

#include <map>

#include "daemon/bridge/secretMask.h"
#include "daemon/bridge/systemLog.h"

namespace zvproxy {

// Names are matched byte for byte, odd spellings included, so tidying up a key here would turn
// that event into 22. Two spellings of the forced offline event share status 9.
int engineEventStatus(const std::string& name) {
    static const std::map<std::string, int> kTable = {
        {"IDLE", 0},
        {"CONNECTING", 1},
        {"AUTHING", 2},
        {"CONFIG_VPN", 3},
        {"CONNECTED", 4},
        {"PAUSE", 5},
        {"RESUME", 6},
        {"LOGOUT", 7},
        {"NETWOR_CORRUPT", 8},
        {"FORCE_OFFLINE", 9},
        {"FORCE OFFLINE", 9},
        {"STOPPED", 10},
        {"CONNECT_FAILED", 11},
        {"AUTH_FAILED", 12},
        {"CONFIG_VPN_FAILED", 13},
        {"CONNECTING_TIMEOUT", 14},
        {"AUTHING_TIMEOUT", 15},
        {"CONFIG_VPN_TIMEOUT", 16},
        {"CONNECTED_TIMEOUT", 17},
        {"LOGOUT_TIMEOUT", 18},
        {"UNRECONGNISE_STATE", 19},
        {"DISCONNECTED", 20},
        {"ZVPROXY_FAILED", 21},
    };
    auto found = kTable.find(name);
    return found == kTable.end() ? 22 : found->second;
}

namespace {

// The document as the engine gets it: pretty-printed JSON. Text that is not a
// JSON object gives the empty text, which the engine rejects.
std::string engineText(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return {};
    }
    return jsonText(doc, true);
}

}  // namespace

ZVVPNAdapter::ZVVPNAdapter(EngineFactory factory) : m_factory(std::move(factory)) {}

ZVVPNAdapter::~ZVVPNAdapter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changed under the lock so that the engine thread cannot test its wait condition, miss
        // the change and then sleep through the notification. It also wins over a start still in
        // the slot, which is then not run.
        m_quit = true;
    }
    m_work.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::shared_ptr<ZVProxyClient> ZVVPNAdapter::proxyClient() {
    std::shared_ptr<ZVProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_proxyClient) {
            // Made under the lock, so two callers cannot end up with two bridges. The factory
            // therefore runs with m_mutex held and must not call back into a method that takes it.
            m_proxyClient = std::make_shared<ZVProxyClient>(this, m_factory);
        }
        bridge = m_proxyClient;
    }
    // Called each time, outside the lock; on a bridge that is already initialised it returns at
    // once.
    bridge->initial();
    return bridge;
}

std::shared_ptr<ZVProxyClient> ZVVPNAdapter::currentBridge() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_proxyClient;
}

void ZVVPNAdapter::connectWithConfig(const std::string& startJson) {
    std::string text = engineText(startJson);
    // The log and the listener get the masked text, while the unmasked one goes only into the slot
    // for the engine. Keep to that split when adding output here.
    std::string masked = text.empty() ? std::string() : maskedDocument(text);
    SystemLog::writef("configJson: %s", masked.c_str());
    if (m_listener != nullptr) {
        m_listener->clientAccParamsMessage("startParams:" + masked);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A start that replaces a waiting one inherits its place in the counts. With one run on
        // the thread both counts are 1; a waiting start makes them 2, and a second one replacing
        // it leaves them at 2.
        if (!m_pending) {
            ++m_running;
            ++m_threadsBusy;
        }
        // A refused document is stored as an empty text, which still fills the slot. It thus makes
        // a run of its own, and its end is reported like any other.
        m_pending = std::move(text);
        // The thread is made at the first start and stays joinable until the destructor joins it,
        // so there is never a second one.
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { engineThread(); });
        }
    }
    m_work.notify_all();
}

void ZVVPNAdapter::engineThread() {
    pthread_setname_np(pthread_self(), "tunStart");
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_work.wait(lock, [this] { return m_quit || m_pending.has_value(); });
            if (m_quit) {
                return;
            }
            text = std::move(*m_pending);
            // Moving the text out leaves the optional engaged, so it must be reset. Otherwise the
            // thread would run again with a moved-from text, and the next start would look like a
            // replacement and go uncounted.
            m_pending.reset();
        }
        runOnce(text);
    }
}

void ZVVPNAdapter::runOnce(const std::string& text) {
    std::shared_ptr<ZVProxyClient> bridge = proxyClient();
    // The result is not used: a start that is refused passes through the same steps as a run that
    // has ended.
    bridge->start(text);
    {
        std::lock_guard<std::mutex> done(m_mutex);
        // This count falls before the report and m_threadsBusy after it. Inside clientEngineEnded,
        // engineRunning() can therefore already be false, while waitEngineIdle() called from there
        // would use up its whole timeout.
        --m_running;
        m_idle.notify_all();
    }
    // Told after the count went down, so that a stop request that finds no
    // run left and this report cannot both miss the end.
    if (m_listener != nullptr) {
        m_listener->clientEngineEnded();
    }
    // A bridge forgotten at "IDLE" and its engine client go here, now that
    // nothing of the run is left on this thread's stack. Another thread's
    // call (a stop, a gateway query) may hold it a moment longer; the next
    // run's engine client is made only once it is gone, since an engine
    // client's end unbinds the process-wide event callbacks.
    std::weak_ptr<ZVProxyClient> last = bridge;
    bridge.reset();
    for (;;) {
        std::shared_ptr<ZVProxyClient> held = last.lock();
        // A bridge that is still the current one is kept for the next run and ends the loop at
        // once. currentBridge() takes m_mutex, so this loop must run without holding it.
        if (!held || held == currentBridge()) {
            break;
        }
        // Let go before sleeping, so that the loop does not itself keep the bridge alive while it
        // waits.
        held.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> done(m_mutex);
    --m_threadsBusy;
    m_idle.notify_all();
}

void ZVVPNAdapter::disconnect() {
    std::shared_ptr<ZVProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A start still waiting for the thread never runs.
        if (m_pending) {
            // Takes back both counts that connectWithConfig added and wakes the waiters. The
            // listener gets no end report for such a start, as no run took place.
            m_pending.reset();
            --m_running;
            --m_threadsBusy;
            m_idle.notify_all();
        }
        bridge = m_proxyClient;
    }
    if (bridge) {
        bridge->stop();
    }
}

void ZVVPNAdapter::deInitial() {
    std::shared_ptr<ZVProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the adapter's reference goes; a run on the engine thread keeps its own. The next
        // proxyClient() call makes a new bridge, and runOnce waits until the old one is gone.
        bridge = std::move(m_proxyClient);
        m_proxyClient.reset();
    }
    if (bridge) {
        bridge->deInitial();
    }
}

bool ZVVPNAdapter::startCn2WithConfig(const std::string& divertJson) {
    std::shared_ptr<ZVProxyClient> bridge = currentBridge();
    // Gives false when there is no bridge, and also when the bridge is not initialised.
    return bridge && bridge->startDivert(engineText(divertJson));
}

std::string ZVVPNAdapter::getVpnGw4Address() {
    std::shared_ptr<ZVProxyClient> bridge = currentBridge();
    return bridge ? bridge->getConnectInfo().gateway4 : std::string();
}

bool ZVVPNAdapter::engineRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running > 0;
}

bool ZVVPNAdapter::waitEngineIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Between a run's return and the end of its report the counts are 0 and 1, so testing
    // m_running alone would return too early. False means that the timeout passed first.
    return m_idle.wait_for(lock, timeout, [this] { return m_running == 0 && m_threadsBusy == 0; });
}

void ZVVPNAdapter::pause() {
    if (std::shared_ptr<ZVProxyClient> bridge = currentBridge()) {
        bridge->pause();
    }
}

void ZVVPNAdapter::resumeWithLocalIp(const std::string& address) {
    if (std::shared_ptr<ZVProxyClient> bridge = currentBridge()) {
        bridge->resume(address);
    }
}

void ZVVPNAdapter::clientEventName(const std::string& name, int64_t code, const std::string& message) {
    // The listener gets the name and code beside the status, so names that all map to 22 can still
    // be told apart.
    int status = engineEventStatus(name);
    if (m_listener != nullptr) {
        m_listener->clientEvent(status, name, code, message);
    }
    SystemLog::writef("事件 eventName:%s code:%lld message:%s", name.c_str(), static_cast<long long>(code),
                      message.c_str());
}

void ZVVPNAdapter::clientLogMessage(const std::string& line) {
    if (m_listener != nullptr) {
        m_listener->clientLogMessage(line);
    }
}

void ZVVPNAdapter::clientPingData(const std::string& text) {
    if (m_listener != nullptr) {
        m_listener->clientPingData(text);
    }
}

void ZVVPNAdapter::clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                            const std::string& area, bool isTry) {
    if (m_listener != nullptr) {
        m_listener->clientReceivedUploadData(code, msg, ip, area, isTry);
    }
}

void ZVVPNAdapter::resetSettings() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionName.clear();
}

std::string ZVVPNAdapter::sessionName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned by value, so the copy is made while the lock is held.
    return m_sessionName;
}

}  // namespace zvproxy
