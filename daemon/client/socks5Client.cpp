/*
 * Runs the relay engine on the thread that calls start, which blocks there until the loop ends.
 * start reads the settings, makes the io_context and the first control session; when a session
 * reports itself connected, startDataPlane joins input, delegator and sessions through the
 * Intermediary. The managers, the data plane and the settings belong to the engine thread, so work
 * on them from outside is posted or sent as a control message, while mutexes guard the few
 * pointers other threads read. stopEngine ends a run, and deInitial or the next initial frees what
 * it left, once no run is going.
 */
#include "daemon/client/socks5Client.h"

#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <future>

#include "daemon/client/configCheck.h"
#include "daemon/client/engineDefaults.h"
#include "daemon/client/inputManager.h"
#include "daemon/client/intermediary.h"
#include "daemon/client/secretMask.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/eventUpLoad.h"
#include "daemon/common/plumoLog.h"
#include "daemon/divert/divertAppliers.h"
#include "daemon/lwip/dataProcessDelegator.h"
#include "daemon/management/clientManagement.h"
#include "daemon/network/networkDetection.h"
#include "daemon/network/networkReachableDetection.h"
#include "daemon/network/uplinkWatch.h"
#include "daemon/parse/processingHandlerManager.h"
#include "daemon/session/control/cn2ControlSession.h"
#include "daemon/session/control/controlSessionManager.h"

namespace zvproxy {

VpnClientBase* createSocks5Client(const UploadCallback& callback) {
    return new socks5Client(callback, defaultEngineParts());
}

// A factory in parts may be empty; the code below tests for that before a call, and an empty one
// leaves its feature out.
socks5Client::socks5Client(const UploadCallback& callback, EngineParts parts)
    : m_uploadCallback(callback), m_parts(std::move(parts)) {}

socks5Client::~socks5Client() {
    // The process-wide holder must not call into a destroyed client.
    EventUpLoad::instance()->setCallbacks(nullptr, nullptr);
}

// Modes without a line of their own get kind 0, so an unlisted number still yields a session kind
// and not a failure. For example 7 and 13 both give 1.
uint32_t socks5Client::sessionKindForMode(uint32_t mode) {
    switch (mode) {
        case 6:
            return 2;
        case 7:
        case 13:
            return 1;
        case 9:
            return 3;
        default:
            return 0;
    }
}

bool socks5Client::onEngineThread() const {
    // When start returns, RunGuard puts back the id of no thread, so the answer is then false for
    // any caller.
    return m_engineThread.load() == std::this_thread::get_id();
}

std::shared_ptr<boost::asio::io_context> socks5Client::ioContext() const {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    // Returns a shared pointer by value: the caller's copy keeps the context alive after the lock
    // is gone, even if releaseEngineObjects drops the member meanwhile.
    return m_ioContext;
}

std::shared_ptr<ControlSessionManager> socks5Client::managerFor(uint32_t gameId) const {
    // Looks up with find, because operator[] would put an empty entry into the map for an unknown
    // game.
    auto it = m_managers.find(gameId);
    return it == m_managers.end() ? nullptr : it->second;
}

bool socks5Client::protectSocket(int socket, bool flag) {
    return m_protectCallback ? m_protectCallback(socket, flag) : true;
}

std::string socks5Client::managementSocketPath() const {
    return m_management ? m_management->socketPath() : std::string();
}

// The context goes last, since asio sockets and timers must not outlive the io_context they were
// made on. m_managers is not touched here; deInitial clears it beforehand.
void socks5Client::releaseEngineObjects() {
    m_management.reset();
    m_uplinkWatch.reset();
    m_lineWatch.reset();
    m_lineLostTimer.reset();
    m_localSession.reset();
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inputManager.reset();
    }
    m_delegator.reset();
    m_intermediary.reset();
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_ioContext.reset();
}

bool socks5Client::runIsOver() const {
    if (!m_running.load()) {
        return true;
    }
    // The run's own last report (its owner answers "IDLE" with deInitial on
    // the engine thread): the loop has stopped, nothing of it runs any more.
    if (!onEngineThread()) {
        return false;
    }
    // Even on the engine thread the answer is false until the loop has been stopped, so a callback
    // in the middle of a run cannot free the engine's objects. A missing context counts as over.
    auto io = ioContext();
    return !io || io->stopped();
}

void socks5Client::initial(const LogFunction& log) {
    if (!runIsOver()) {
        // The engine thread owns these objects while it runs.
        PLOG_ERROR("receive initial action while the engine runs, ignored");
        return;
    }
    SessionInfoManager::instance()->attach(this);
    Singleton<PlumoLog>::instance()->init(log);
    EventUpLoad::instance()->setCallbacks(
        [this](uint32_t code, const std::string& name, const std::string& message) {
            uploadMessage(code, name, message);
        },
        [this](uint32_t code, const std::string& name, int32_t code2, const std::string& message) {
            uploadError(static_cast<int32_t>(code), name, code2, message);
        });
    // Frees what an earlier run left when the owner calls initial again without deInitial.
    releaseEngineObjects();
    m_dataPlaneStarted.exchange(false);
    m_divertStarted.exchange(false);
    m_tunBuilder = nullptr;
    m_protectCallback = nullptr;
    PLOG_INFO("receive initial action");
}

void socks5Client::deInitial() {
    PLOG_INFO("receive deInitial action");
    if (!runIsOver()) {
        PLOG_ERROR("receive deInitial action while the engine runs, ignored");
        return;
    }
    m_protectCallback = nullptr;
    m_tunBuilder = nullptr;
    m_dataPlaneStarted.exchange(false);
    m_divertStarted.exchange(false);
    // The sessions in the managers were made on the context that releaseEngineObjects drops, so
    // they go first.
    m_managers.clear();
    releaseEngineObjects();
    // Last, so that the objects released above can still write to the log while they are
    // destroyed.
    Singleton<PlumoLog>::instance()->shutdown();
}

bool socks5Client::start(const std::string& config, TunBuilderBase* builder, const ProtectCallback& protect) {
    bool idle = false;
    // Of two starts at the same moment just one turns the flag from false to true. The other
    // returns before any guard exists and so leaves the state of the running engine alone.
    if (!m_running.compare_exchange_strong(idle, true)) {
        PLOG_ERROR("start refused, the engine is already running");
        uploadError(0, "START_REFUSED", -1, "the engine is already running");
        return false;
    }
    // A request kept from an earlier run must not end this one.
    m_stopRequested.store(false);
    m_engineThread.store(std::this_thread::get_id());
    // Clears the thread id before the running flag: as soon as the flag is false another start may
    // store its own id, which a later clear would wipe out.
    struct RunGuard {
        socks5Client* self;
        ~RunGuard() {
            self->m_engineThread.store(std::thread::id());
            self->m_running.store(false);
        }
    } guard{this};
    // Declared after the guard: the run's leftovers go before the engine
    // counts as idle again, whichever way start returns.
    std::shared_ptr<boost::asio::io_context> run;
    // Holds a reference to run, so it sees the context that is assigned further down. On a return
    // before that, run is null and there is nothing to drain.
    struct DrainGuard {
        std::shared_ptr<boost::asio::io_context>& io;
        ~DrainGuard() {
            if (io) {
                drainPendingHandlers(*io);
            }
        }
    } drain{run};

    ClientConfigure* settings = ClientConfigure::instance();
    try {
        if (!checkStartConfig(config)) {
            uploadError(201010, "CONFIG_VPN_FAILED", -1, "");
            PLOG_ERROR("parse proxy vpn config failed");
            return false;
        }
        parseStartConfig(config);
        PLOG_INFO("proxy start, version:%d.%d.%d prodcut line:%s version:%s", 1, 4, 6,
                  settings->productType.c_str(), settings->productVersion.c_str());
        if (builder) {
            m_tunBuilder = builder;
        }
        if (protect) {
            m_protectCallback = protect;
            settings->protectSocket = [this](int socket, bool flag) { return protectSocket(socket, flag); };
        }
        Singleton<PlumoLog>::instance()->setLevel(static_cast<int>(settings->logLevel));
        // One thread runs it (below): asio then keeps the handlers this thread starts in the thread's own
        // queue instead of the shared, locked one. Posts from other threads stay safe.
        auto io = std::make_shared<boost::asio::io_context>(1);
        run = io;
        bool stopAtOnce = false;
        {
            // stop takes the same mutex, so it either comes first and leaves its request, which is
            // picked up here, or comes later and finds the new context. No stop can fall between
            // the two steps.
            std::lock_guard<std::mutex> lock(m_ioMutex);
            m_ioContext = io;
            stopAtOnce = m_stopRequested.exchange(false);
        }
        PLOG_DEBUG("start config:%s", describeDocumentForLog(config).c_str());

        const uint32_t kind = sessionKindForMode(settings->mode);
        const uint32_t gameId = settings->gameId;
        auto manager = std::make_shared<ControlSessionManager>(gameId);
        m_managers[gameId] = manager;
        std::shared_ptr<ControlBase> tunnel;
        if (m_parts.tunnelSession) {
            tunnel = m_parts.tunnelSession(*this, io, gameId, kind, !settings->hopPaths.empty());
        }
        if (tunnel) {
            manager->addControlSession("tunnel", tunnel);
            tunnel->start(settings->serverAddress, std::vector<uint16_t>(settings->serverPorts));
        } else {
            PLOG_ERROR("no relay control session can be made, the engine runs without one");
        }

        // The handlers these calls set up cannot run before io->run() below, since this thread is
        // the one that runs the context and it is still busy here.
        createPipeSockets();
        startPipeRead(nullptr);
        startManagement(*io);
        uploadError(0, "CONNECTING", -1, "");
        if (stopAtOnce) {
            // The stop came while the document was being read: it is the
            // first thing the run does.
            boost::asio::post(*io, [this]() { stopEngine(); });
        }

        bool escaped = false;
        try {
            // The thread sleeps as soon as nothing is ready, as a relay that does not burn a core must:
            // staying awake for the next datagram after traffic cost more of a core per round trip than
            // the wake-ups it saved, and brought no answer sooner on a busy machine.
            io->run();
        } catch (const boost::system::system_error&) {
            throw;
        } catch (const std::exception& e) {
            escaped = true;
            failRun(e.what());
        } catch (...) {
            escaped = true;
            failRun("unknown exception");
        }
        // failRun has already reported DISCONNECTED; going on would add an IDLE report for the
        // same run.
        if (escaped) {
            return false;
        }
        // m_running is still true while this is delivered. An owner that answers with deInitial is
        // let through by runIsOver because the loop has stopped.
        uploadError(0, "IDLE", -1, "");
        PLOG_INFO("proxy exit.");
        return true;
    } catch (const std::exception& e) {
        failRun(e.what());
        return false;
    } catch (...) {
        failRun("unknown exception");
        return false;
    }
}

// The stop sequence closes every socket and timer, but their aborted
// completions are still queued when the loop stops. The control sessions'
// completions hold their session weakly, yet a delayed echo reply of the ICMP
// camouflage holds its flow's Session, and the Session holds the io_context:
// run the completions once so the run leaves nothing behind.
void socks5Client::drainPendingHandlers(boost::asio::io_context& io) {
    // DrainGuard calls this from its destructor, where an exception that got out would end the
    // process. Hence both catches.
    try {
        // A stopped context runs nothing: without restart, poll would return 0 at once.
        io.restart();
        // A handler may queue more work, so poll is repeated until a round runs nothing. The limit
        // of 64 rounds keeps work that renews itself from holding up the return of start.
        for (int round = 0; round < 64 && io.poll() > 0; ++round) {
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("drain pending handlers failed, message:%s", e.what());
    } catch (...) {
        PLOG_ERROR("drain pending handlers failed");
    }
}

void socks5Client::failRun(const std::string& what) {
    // Stopping comes before the report, so the loop is already stopped when the owner hears
    // DISCONNECTED, and a deInitial sent in answer passes runIsOver.
    stopEngine();
    try {
        uploadError(302005, "DISCONNECTED", -1, what);
    } catch (...) {
        // The owner's callback failing must not end the process either.
        PLOG_ERROR("report of the failed run failed");
    }
    PLOG_ERROR("main run failed, message:%s", what.c_str());
}

void socks5Client::stop() {
    PLOG_INFO("receive stop action");
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (!m_ioContext || m_ioContext->stopped()) {
        if (m_running.load()) {
            // A start still reading its document: its run stops at once.
            m_stopRequested.store(true);
        }
        return;
    }
    // Posted because stopEngine touches objects of the engine thread. stop therefore returns
    // without waiting for the run to end.
    boost::asio::post(*m_ioContext, [this]() { stopEngine(); });
}

namespace {

// Whether another engine's management socket answers at the path: taking the
// path over would leave that engine unreachable.
bool managementSocketInUse(const std::string& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at the path counts as no socket.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return false;
    }
    sockaddr_un address{};
    // The path must be shorter than the field, to leave room for the closing NUL that the zeroed
    // struct supplies. With the 108 bytes of Linux, 107 characters fit and 108 do not.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    // Connecting a datagram socket sends nothing. It succeeds when a datagram socket is bound at
    // the path and fails for a file left by a process that has ended, which then does not count as
    // in use.
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return live;
}

}  // namespace

void socks5Client::startManagement(boost::asio::io_context& io) {
    // The management socket is optional: an empty directory turns it off, and the failures below
    // are logged without ending the run.
    if (m_parts.managementDir.empty()) {
        return;
    }
    const std::string path = m_parts.managementDir + "/" + ManagementServer::kSocketName;
    if (managementSocketInUse(path)) {
        PLOG_ERROR("local management socket %s is in use by another engine, this run has none", path.c_str());
        return;
    }
    // The session list is answered by the server itself; every other command
    // takes the path of the control pipe's commands.
    auto server = std::make_shared<ManagementServer>(
        io, m_parts.managementDir,
        [this](uint32_t command, const std::string& payload) { handleCommand(command, payload); });
    if (!server->start()) {
        PLOG_ERROR("local management socket is not available for this run");
        return;
    }
    // Kept only after a successful start, so managementSocketPath does not name a server that
    // failed to start.
    m_management = server;
}

void socks5Client::stopManagement() {
    if (m_management) {
        m_management->stop();
    }
}

void socks5Client::stopEngine() {
    PLOG_INFO("socks5Client::stop");
    // Runs one part of the stop and logs what it throws, so a part that fails does not keep the
    // later ones from being stopped.
    auto step = [](const auto& action) {
        try {
            action();
        } catch (const std::exception& e) {
            PLOG_ERROR("stop proxy failed, message:%s", e.what());
        } catch (...) {
            PLOG_ERROR("stop proxy failed, message:%s", "unknown exception");
        }
    };
    // The pipes and the management socket are closed first, before the parts that their commands
    // work on are stopped.
    step([this] { closePipeSockets(); });
    step([this] { stopManagement(); });
    step([this] {
        if (m_delegator) {
            m_delegator->stop();
        }
    });
    for (auto& entry : m_managers) {
        if (auto& manager = entry.second) {
            step([&manager] { manager->stop(); });
        }
    }
    step([this] { stopNetworkWatches(); });
    step([this] {
        if (m_intermediary) {
            m_intermediary->clear();
        }
    });
    step([this] {
        // The pointer is copied under the lock and stop is called outside it, so getConnectInfo
        // does not have to wait for a stop in progress.
        std::shared_ptr<InputManager> input;
        {
            std::lock_guard<std::mutex> lock(m_inputMutex);
            input = m_inputManager;
        }
        if (input) {
            input->stop();
        }
    });
    step([this] {
        if (m_parts.rateLimitersReset) {
            m_parts.rateLimitersReset();
        }
    });
    step([this] {
        auto io = ioContext();
        // The loop is ended after the parts above were told to stop. This may run inside a handler
        // of that loop; run() returns once the handler has finished.
        if (io && !io->stopped()) {
            io->stop();
        }
    });
    step([] { SessionInfoManager::instance()->clear(); });
    step([] { ClientConfigure::instance()->resetToDefaults(); });
    step([] { Singleton<ProcessingHandlerManager>::instance()->clear(); });
}

void socks5Client::startNetworkWatches(const std::shared_ptr<boost::asio::io_context>& io) {
    const ClientConfigure& settings = *ClientConfigure::instance();
    if (m_parts.uplinkWatch && (m_uplinkWatch = m_parts.uplinkWatch(io))) {
        m_uplinkWatch->setTarget(m_intermediary);
        m_uplinkWatch->setMovedCallback([this](const Uplink& from, const Uplink& to) {
            // The sessions are connecting again: the app says the line is
            // being restored until it answers.
            uploadError(
                0, "NETWORK_CHANGED", -1,
                (from.interface.empty() ? std::string("none") : from.describe()) + " -> " + to.describe());
        });
        m_uplinkWatch->start();
    }
    // Hop nodes serve no echo of their own: the watch is for one relay node.
    m_lineLost = false;
    // The order of the tests matters: the factory is called only when there is a server address
    // and no hop path, so no watch is made in vain.
    if (m_parts.lineWatch && settings.hopPaths.empty() && !settings.serverAddress.empty() &&
        (m_lineWatch = m_parts.lineWatch(io, [this](bool answering) { onLineAnswering(answering); }))) {
        // Made before the watch starts, because onLineAnswering ignores a silent line while it has
        // no timer.
        m_lineLostTimer = makeEngineProbeTimer(*io);
        m_lineWatch->start(settings.serverAddress, kLineEchoPort, std::string());
    }
}

void socks5Client::stopNetworkWatches() {
    if (m_uplinkWatch) {
        m_uplinkWatch->stop();
    }
    if (m_lineWatch) {
        m_lineWatch->stop();
    }
    if (m_lineLostTimer) {
        m_lineLostTimer->stop();
    }
}

void socks5Client::onLineAnswering(bool answering) {
    if (answering) {
        // NETWORK_REACHABLE is reported only after a loss was reported, so a short silence stays
        // unseen by the owner.
        if (m_lineLost) {
            m_lineLost = false;
            PLOG_INFO("the relay node answers again");
            uploadError(0, "NETWORK_REACHABLE", -1, std::string());
        }
        return;
    }
    if (!m_lineLostTimer || m_lineLost) {
        return;
    }
    // The loss is reported after a further wait. An answer in the meantime does not cancel the
    // timer; the handler asks unreachable() again and reports nothing if the line is back.
    m_lineLostTimer->arm(kLineLostTicks, [this] {
        if (m_lineWatch && m_lineWatch->unreachable() && !m_lineLost) {
            m_lineLost = true;
            PLOG_WARN("the relay node does not answer, the line is lost");
            uploadError(0, "NETWORK_UNREACHABLE", -1, std::string());
        }
    });
}

void socks5Client::uploadError(int32_t code, const std::string& eventName, int32_t secondCode,
                               const std::string& message) {
    deliverUploadError(m_uploadCallback, code, eventName, secondCode, message);
}

void socks5Client::uploadMessage(uint32_t code, const std::string& eventName, const std::string& message) {
    deliverUploadMessage(m_uploadCallback, code, eventName, message);
}

void socks5Client::uploadPseudoAcceleration() {
    if (!m_uploadCallback) {
        return;
    }
    UploadEvent event = makeMessageEvent(0, "PSEUDO_ACCELERATION", "");
    m_uploadCallback(event);
    PLOG_DEBUG("upload PSEUDO_ACCELERATION info");
}

// ---- session callbacks and the data plane ----

void socks5Client::sessionConnected(uint32_t kind, uint32_t gameId, uint16_t controlPort) {
    PLOG_DEBUG("client session connected:%d", static_cast<int>(kind));
    if (controlPort != 0) {
        ClientConfigure::instance()->connectedServerPort = controlPort;
    }
    switch (kind) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 7:
        case 10:
        case 11:
        case 12:
            // A session may report itself connected more than once. The data plane is built for
            // the first report; startDataPlane sets the flag at its end, and later reports pass
            // by.
            if (!m_dataPlaneStarted.load()) {
                startDataPlane(kind, gameId);
            }
            return;
        case 5: {
            auto manager = managerFor(gameId);
            // Kind 5 joins a further manager to the data plane that is already there, in both
            // directions: the Intermediary learns of the manager and the manager gets the
            // Intermediary as its target.
            if (m_intermediary && manager) {
                m_intermediary->addControlSessionManager(manager, gameId);
                manager->setTarget(m_intermediary);
            }
            return;
        }
        case 6:
        case 13:
        case 14:
        case 15:
            return;
        default:
            PLOG_ERROR("unknow mode connected");
            return;
    }
}

void socks5Client::sessionClosed() {
    PLOG_DEBUG("client session closed");
    stopEngine();
}

// Builds the parts first, connects them through the Intermediary, then starts the sessions of the
// areas and after them the input and the delegator. The order matters because a part that already
// runs passes on data and needs its target by then. m_dataPlaneStarted is set at the very end, so
// a delegator that fails to start leaves it false.
void socks5Client::startDataPlane(uint32_t kind, uint32_t gameId) {
    ClientConfigure* settings = ClientConfigure::instance();
    auto io = ioContext();
    // Of the kinds sessionConnected lets through, 2 and 7 run without a delegator.
    const bool hasDelegator = kind == 0 || kind == 1 || kind == 3 || kind == 10 || kind == 11 || kind == 12;
    if (hasDelegator) {
        if (m_parts.delegator) {
            m_delegator = m_parts.delegator(kind, io);
        }
        if (!m_delegator) {
            PLOG_ERROR("no data process delegator for session kind %d", static_cast<int>(kind));
        }
    }
    // Kinds 10, 11 and 12 share input kind 10, so 11 becomes 10 while 3 stays 3.
    const uint32_t inputKind = kind >= 10 && kind <= 12 ? 10 : kind;
    auto inputManager = std::make_shared<InputManager>(inputKind);
    if (m_parts.inputFactory) {
        inputManager->setInputFactory(m_parts.inputFactory);
    }
    if (kind == 3 && m_delegator) {
        // A strong pointer here would let the input keep the delegator alive. With the weak one, a
        // packet that comes after the delegator is gone is answered with "local".
        std::weak_ptr<DataProcessDelegator> weak = m_delegator;
        inputManager->setPacketCallback([weak](const uint8_t* packet, uint32_t length) {
            auto delegator = weak.lock();
            return delegator ? delegator->routeForPacket(packet, length) : std::string("local");
        });
    }
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inputManager = inputManager;
    }
    m_intermediary = std::make_shared<Intermediary>();
    if (m_parts.localSession) {
        m_localSession = m_parts.localSession(io);
    }
    if (m_localSession && m_parts.updateLocalConfig) {
        m_parts.updateLocalConfig(*m_localSession);
    }
    if (settings->mode != 2 && settings->mode != 3 && settings->mode != 10) {
        // The quiet time starts in the constructor. The Intermediary is handed the check, and
        // destroying the check cancels the wait.
        auto check = std::make_shared<PseudoAccelerationCheck>(
            io, [this]() { uploadPseudoAcceleration(); }, m_parts.pseudoQuietTicks, m_parts.pseudoTimer);
        m_intermediary->setPseudoAccelerationCheck(check);
    }
    m_intermediary->setDataProcessDelegator(m_delegator);
    m_intermediary->setInputManager(inputManager);
    auto manager = managerFor(gameId);
    m_intermediary->addControlSessionManager(manager, gameId);
    m_intermediary->setLocalControlSession(m_localSession);
    inputManager->setTarget(m_intermediary);
    if (m_delegator) {
        m_delegator->setTarget(m_intermediary);
        std::shared_ptr<Pipe> pipe;
        {
            std::lock_guard<std::mutex> lock(m_pipeMutex);
            pipe = m_pipeClient;
        }
        m_delegator->setRouteCallBack(m_parts.routeCallBack, m_parts.domainCallBack, pipe);
        // setAuxiliaryCallBack is for a second data plane next to this one,
        // which this engine never builds.
    }
    if (manager) {
        manager->setTarget(m_intermediary);
        manager->addControlSession("local", m_localSession);
    }
    // dynamic_cast gives null for a null pointer as well as for an unrelated type, so a missing
    // local session needs no test of its own.
    if (auto* poster = dynamic_cast<MessagePost*>(m_localSession.get())) {
        poster->setTarget(m_intermediary);
    }
    if (!settings->networkDetectionConfig.empty() && m_parts.networkDetection) {
        auto detection = m_parts.networkDetection(io, *this);
        if (detection) {
            detection->setTarget(m_intermediary);
            m_intermediary->setNetworkDetectionManager(detection);
            detection->onMessage(0);
            PLOG_DEBUG("start multi tunnel");
        }
    }
    startNetworkWatches(io);
    if (m_tunBuilder) {
        inputManager->setTunBuilder(m_tunBuilder);
    }
    for (const AreaLink& area : settings->areaLinks) {
        if (!manager) {
            PLOG_ERROR("start area failed, game id:%d session is not exsit", static_cast<int>(gameId));
            continue;
        }
        if (!m_parts.areaHopSession) {
            continue;
        }
        auto session = m_parts.areaHopSession(*this, io, gameId, area);
        if (!session) {
            continue;
        }
        std::vector<uint16_t> ports;
        for (const HopPathEntry& entry : area.hopPath) {
            // Takes the ports of the first hop of the candidate that was chosen as the area's
            // server; later hops add none. If that first hop lists 7025 and 9999, the session gets
            // those two, and with no match the list stays empty.
            if (entry.entry.ip() == area.server && entry.hops.nodes_size() > 0) {
                for (uint32_t port : entry.hops.nodes(0).tcp_ports()) {
                    ports.push_back(static_cast<uint16_t>(port));
                }
            }
        }
        manager->addControlSession(area.area, session);
        session->start(area.server, ports);
    }
    // The targets are set by now, so what the input reads from here on has somewhere to go.
    inputManager->init(io);
    if (m_delegator) {
        try {
            m_delegator->init();
        } catch (const std::exception& e) {
            PLOG_ERROR("data process delegator initial failed, error:%s", e.what());
            // Without a working delegator the run is ended; the return skips the rest, so the
            // packet path is not bound.
            stopEngine();
            return;
        }
    }
    // Both ends are up: from here on a packet goes from the device to the stack and back without
    // passing through the hub.
    m_intermediary->bindPacketPath();
    if (m_parts.rateLimitersInit) {
        m_parts.rateLimitersInit();
    }
    m_dataPlaneStarted.exchange(true);
}

ConnectInfo socks5Client::getConnectInfo() {
    std::shared_ptr<InputManager> input;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        input = m_inputManager;
    }
    // Before the data plane exists there is no input, and the caller gets a default ConnectInfo.
    return input ? input->getConnectInfo() : ConnectInfo{};
}

// ---- entry points handed to the engine thread ----

bool socks5Client::pause() {
    PLOG_INFO("receive pause action");
    // The result true means that the message was sent, not that the pause has taken effect.
    sendControlMessage(Pause, "");
    return true;
}

bool socks5Client::resume(const std::string& /*localAddress*/) {
    PLOG_INFO("receive resume action");
    sendControlMessage(Resume, "");
    return true;
}

void socks5Client::setCn2DownloadState(int state) {
    try {
        sendControlMessage(state != 0 ? Cn2DownloadUp : Cn2DownloadDown, "");
    } catch (const std::runtime_error& e) {
        PLOG_ERROR("%s", e.what());
    }
}

void socks5Client::setConfigProcessing(const std::string& config) {
    if (config.empty()) {
        return;
    }
    auto io = ioContext();
    if (!io) {
        return;
    }
    // The text is captured as a copy, since the caller's string may be gone by the time the engine
    // thread runs this.
    boost::asio::post(*io, [this, text = config]() { applyConfigProcessing(text); });
}

namespace {

// The data plane as the processing operations reach it.
class DelegatorOperations : public ProcessingOperationsTarget {
  public:
    // Holds just a reference, so the object must not outlive the delegator; applyConfigProcessing
    // keeps it on the stack for one call.
    explicit DelegatorOperations(DataProcessDelegator& delegator) : m_delegator(delegator) {}
    bool applyDivertOptions(const std::string& text) override { return m_delegator.applyDivertOptions(text); }
    void closeRemotePorts(const std::string& text) override { m_delegator.closeRemotePorts(text); }

  private:
    DataProcessDelegator& m_delegator;
};

}  // namespace

void socks5Client::applyConfigProcessing(const std::string& text) {
    try {
        if (m_delegator) {
            DelegatorOperations operations(*m_delegator);
            // The qualified name is needed: plain setConfigProcessing would find the member
            // function, which hides the free one.
            zvproxy::setConfigProcessing(text, &operations);
        } else {
            zvproxy::setConfigProcessing(text, nullptr);
        }
    } catch (const std::exception& e) {
        // A bad processing document changes nothing; the acceleration goes on.
        PLOG_ERROR("apply config processing failed, message:%s", e.what());
    }
}

bool socks5Client::startDivert(const std::string& config) {
    PLOG_DEBUG("receive start divert action:%s", describeDocumentForLog(config).c_str());
    // On the engine thread the work is done directly. Waiting there for a posted task would block
    // the very loop that has to run it, until the 10 seconds were over.
    if (onEngineThread()) {
        return applyDivert(config);
    }
    // The data plane and the settings it reads belong to the engine thread.
    auto io = ioContext();
    if (!io || io->stopped()) {
        PLOG_ERROR("start divert failed, the engine is not running");
        return false;
    }
    // Shared with the posted handler, so the task outlives this function if the wait below gives
    // up.
    auto task =
        std::make_shared<std::packaged_task<bool()>>([this, config]() { return applyDivert(config); });
    auto result = task->get_future();
    boost::asio::post(*io, [task]() { (*task)(); });
    // After a timeout the work is still queued and may run later, so false does not prove that the
    // divert was not applied.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        PLOG_ERROR("start divert failed, the engine thread did not answer");
        return false;
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        // The engine stopped before it ran the work.
        PLOG_ERROR("start divert failed, the engine stopped");
        return false;
    }
}

bool socks5Client::applyDivert(const std::string& config) {
    // A second call succeeds without looking at its document: the one applied first stays in
    // force.
    if (m_divertStarted.load()) {
        PLOG_WARN("divert is already started");
        return true;
    }
    std::string text = config;
    if (m_parts.divertDnsCache) {
        m_parts.divertDnsCache(text);
    }
    try {
        // A check that fails returns before the filter is touched and before m_divertStarted is
        // set, so another document can be tried in the same run.
        if (!checkVpnDivertConfig(text)) {
            PLOG_ERROR("divert config check failed");
            return false;
        }
        if (!checkCn2DivertConfig(text, true)) {
            PLOG_ERROR("cn2 config check failed");
            return false;
        }
        if (!checkLocalDivertConfig(text)) {
            PLOG_ERROR("local config check failed");
            return false;
        }
        if (m_parts.divertBeforeFilter) {
            m_parts.divertBeforeFilter(text);
        }
        // The delegator is made by startDataPlane, so without a data plane the divert fails here.
        if (!m_delegator || !m_delegator->setDivertConfig(text)) {
            PLOG_ERROR("init divert filter failed");
            return false;
        }
        if (m_parts.divertAfterFilter) {
            m_parts.divertAfterFilter(text);
        }
        // The document's "local" part names the uplink of the start; after a
        // move the engine's sockets stay bound to the one it moved to.
        if (m_uplinkWatch) {
            m_uplinkWatch->keepLocalAddress();
        }
        sendControlMessage(StartExtraSessions, "");
        m_divertStarted.exchange(true);
        return true;
    } catch (const std::runtime_error& e) {
        PLOG_ERROR("%s", e.what());
        return false;
    }
}

namespace {

// Holds what applyProcessDivert and deleteProcessDivert need from a divert document. Fields that
// cannot be read keep their defaults, game id 0 and empty texts.
struct ProcessDivert {
    uint32_t gameId = 0;
    std::string server;
    std::string cn2;
    std::string cn2Download;
};

ProcessDivert readProcessDivert(const std::string& text) {
    ProcessDivert out;
    size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    rapidjson::Document document;
    document.Parse(text.c_str() + skip, text.size() - skip);
    if (document.HasParseError() || !document.IsObject()) {
        return out;
    }
    auto divert = document.FindMember("divert");
    if (divert == document.MemberEnd() || !divert->value.IsObject()) {
        return out;
    }
    const rapidjson::Value& body = divert->value;
    auto game = body.FindMember("game_id");
    if (game != body.MemberEnd() && game->value.IsUint()) {
        out.gameId = game->value.GetUint();
    }
    // Returns the first text in the named array and passes over other kinds, so [7, "a", "b"]
    // gives "a". A missing member or an array without a text gives an empty one.
    auto first = [&](const char* name) {
        auto list = body.FindMember(name);
        if (list == body.MemberEnd() || !list->value.IsArray()) {
            return std::string();
        }
        for (const auto& element : list->value.GetArray()) {
            if (element.IsString()) {
                return std::string(element.GetString(), element.GetStringLength());
            }
        }
        return std::string();
    };
    out.server = first("server_ip");
    out.cn2 = first("cn2_ip");
    out.cn2Download = first("cn2_download_ip");
    return out;
}

}  // namespace

void socks5Client::addProcessDivert(const std::string& config) {
    try {
        if (!checkAddProcessDivertConfig(config)) {
            PLOG_ERROR("eval add process divert config failed");
            return;
        }
        if (onEngineThread()) {
            applyProcessDivert(config);
            return;
        }
        // The manager map, the data plane and the Intermediary belong to the
        // engine thread: the work is handed to it.
        auto io = ioContext();
        if (!io || io->stopped()) {
            PLOG_ERROR("add process divert failed, the engine is not running");
            return;
        }
        // Returns before the work is done; the outcome reaches the owner through the events of
        // applyProcessDivert.
        boost::asio::post(*io, [this, config]() { applyProcessDivert(config); });
    } catch (const std::runtime_error& e) {
        PLOG_ERROR("%s", e.what());
    }
}

void socks5Client::applyProcessDivert(const std::string& text) {
    const ProcessDivert divert = readProcessDivert(text);
    if (!m_delegator || !m_delegator->addGameDivert(text)) {
        uploadError(201010, "CONFIG_VPN_FAILED", static_cast<int32_t>(divert.gameId), "");
        PLOG_ERROR("add divert filter failed");
        return;
    }
    PLOG_DEBUG("game id:%d %s", static_cast<int>(divert.gameId), describeDocumentForLog(text).c_str());
    if (divert.server.empty()) {
        PLOG_ERROR("server ip is empty, do not start new tunnel, gameid:%d.",
                   static_cast<int>(divert.gameId));
        // Takes back the divert that addGameDivert just added, since without a server no tunnel is
        // started for the game.
        m_delegator->deleteGameDivert(text);
        uploadError(201010, "CONFIG_VPN_FAILED", static_cast<int32_t>(divert.gameId), "");
        return;
    }
    if (auto old = managerFor(divert.gameId)) {
        m_delegator->deleteGameDivert(text);
        if (m_intermediary) {
            m_intermediary->removeControlSessionManager(divert.gameId);
        }
        // The replaced sessions would otherwise go on reconnecting.
        try {
            old->stop();
        } catch (const std::exception& e) {
            PLOG_ERROR("stop replaced process sessions failed, message:%s", e.what());
        }
        m_managers.erase(divert.gameId);
        PLOG_DEBUG("game is is exist, del process, game id:%d", static_cast<int>(divert.gameId));
    }
    // The second code carries the game id here, where the start of the engine sends -1, so the
    // owner can tell the two apart.
    uploadError(0, "CONNECTING", static_cast<int32_t>(divert.gameId), "");
    auto io = ioContext();
    auto manager = std::make_shared<ControlSessionManager>(divert.gameId);
    m_managers[divert.gameId] = manager;
    std::shared_ptr<ControlBase> tunnel;
    if (m_parts.multiProcessSession) {
        tunnel = m_parts.multiProcessSession(*this, io, divert.gameId);
    }
    manager->addControlSession("tunnel", tunnel);
    // The local session is the same object that startDataPlane gave to the first manager, not one
    // made for this game.
    manager->addControlSession("local", m_localSession);
    if (tunnel) {
        tunnel->start(divert.server, std::vector<uint16_t>(ClientConfigure::instance()->serverPorts));
    }
    auto line = [&](const std::string& address, uint32_t kind, const char* tag) {
        if (address.empty() || !m_parts.cn2Session) {
            return;
        }
        auto session = m_parts.cn2Session(*this, io, divert.gameId, kind);
        if (session) {
            manager->addControlSession(tag, session);
            session->start(address, static_cast<uint16_t>(2080));
        }
    };
    line(divert.cn2, 13, "cn2");
    line(divert.cn2Download, 14, "cn2_download");
}

void socks5Client::delProcessDivert(const std::string& config) {
    try {
        if (!checkDelProcessDivertConfig(config)) {
            PLOG_ERROR("eval del process divert config failed");
            return;
        }
        // Sent as a control message with the whole document, because the manager map belongs to
        // the engine thread.
        sendControlMessage(DeleteProcessDivert, config);
    } catch (const std::runtime_error& e) {
        PLOG_ERROR("%s", e.what());
    }
}

void socks5Client::deleteProcessDivert(const std::string& text) {
    const uint32_t gameId = readProcessDivert(text).gameId;
    // This copy of the pointer keeps the manager alive until the function ends, also after the
    // erase below.
    auto manager = managerFor(gameId);
    if (!manager) {
        return;
    }
    manager->stop();
    if (m_delegator) {
        m_delegator->deleteGameDivert(text);
    }
    if (m_intermediary) {
        m_intermediary->removeControlSessionManager(gameId);
    }
    m_managers.erase(gameId);
    PLOG_DEBUG("del process, game id:%d", static_cast<int>(gameId));
}

void socks5Client::startExtraSessions() {
    try {
        // startDataPlane made this call before a divert document was accepted; it is repeated so
        // that the local session gets the settings as they stand now.
        if (m_localSession && m_parts.updateLocalConfig) {
            m_parts.updateLocalConfig(*m_localSession);
        }
        const ClientConfigure* settings = ClientConfigure::instance();
        const uint32_t gameId = settings->gameId;
        auto io = ioContext();
        auto manager = managerFor(gameId);
        auto line = [&](const std::string& address, uint32_t kind, const char* tag, const char* failure) {
            if (address.empty() || !m_parts.cn2Session) {
                return;
            }
            auto session = m_parts.cn2Session(*this, io, gameId, kind);
            if (!manager) {
                // failure serves as the format text, so each one passed in needs exactly one %d
                // for the game id.
                PLOG_ERROR(failure, static_cast<int>(gameId));
                return;
            }
            if (session) {
                manager->addControlSession(tag, session);
                session->start(address, std::vector<uint16_t>(settings->serverPorts));
            }
        };
        line(settings->cn2ServerAddress, 13, "cn2", "start cn2 failed, game id:%d session is not exsit");
        line(settings->cn2DownloadServerAddress, 14, "cn2_download",
             "start cn2 download failed, game id:%d session is not exsit");
        for (const AreaServer& area : settings->areaServers) {
            if (!m_parts.multiAreaSession) {
                break;
            }
            auto session = m_parts.multiAreaSession(*this, io, gameId, area.area);
            if (!manager) {
                PLOG_ERROR("start area failed, game id:%d session is not exsit", static_cast<int>(gameId));
                continue;
            }
            if (session) {
                manager->addControlSession(area.area, session);
                session->start(area.address, std::vector<uint16_t>(settings->serverPorts));
            }
        }
        for (const HaProxyNode& node : settings->haProxyNodes) {
            if (!m_parts.haProxySession) {
                break;
            }
            auto session = m_parts.haProxySession(*this, io, gameId, node);
            if (!manager) {
                PLOG_ERROR("start ha proxy failed, game id:%d session is not exsit",
                           static_cast<int>(gameId));
                continue;
            }
            if (session) {
                manager->addControlSession(node.outTag, session);
                // A HaProxyControlSession takes the full lists of addresses and ports. Any other
                // session type gets the first address alone, or an empty text when the node has
                // none.
                if (auto* failover = dynamic_cast<HaProxyControlSession*>(session.get())) {
                    failover->start(node.addresses, node.ports);
                } else {
                    session->start(node.addresses.empty() ? std::string() : node.addresses.front(),
                                   std::vector<uint16_t>(node.ports));
                }
            }
        }
    } catch (const std::runtime_error& e) {
        PLOG_ERROR("%s", e.what());
    }
}

}  // namespace zvproxy
