/*
 * Decides whether the relay traffic runs over Wi-Fi or cellular by scoring probes of both paths.
 * Message type 0 loads the JSON settings, looks for the first usable public check point, starts
 * the probers and arms a repeating comparison timer, in that order, since each step needs what the
 * one before stored. Each comparison turns the probers' statistics into one score per path; a long
 * enough run of wins for the unused path posts a tunnel message, uploads a report and clears the
 * probers. Stopping is final. No lock guards this state, so calls and callbacks have to run on one
 * thread.
 */
#include "daemon/network/networkDetectionManager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/eventUpLoad.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlBase.h"

namespace zvproxy {

namespace {

// Strict decimal parse: the whole text has to be a number within 32 bits, so "7x", "7 " and ""
// fail, while strtol lets leading blanks and a sign through. out is written only on success, so
// the caller's default survives a failure.
bool readInt(const std::string& text, long& out) {
    if (text.empty()) {
        return false;
    }
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    out = value;
    return true;
}

// Only a JSON true counts; a missing key, the number 1 or the string "true" all read as false.
bool jsonBool(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) {
        return false;
    }
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsTrue();
}

// A missing key, a string or a fractional number gives 0. Integers keep their low 16 bits, so
// 65541 reads as 5.
uint16_t jsonU16(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) {
        return 0;
    }
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsInt64()) {
        return 0;
    }
    return static_cast<uint16_t>(it->value.GetInt64() & 0xFFFF);
}

std::string jsonText(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) {
        return {};
    }
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string();
}

// Returns a shared null value instead of failing, so lookups can be chained through absent
// sections and end in the readers' defaults. A found member is a reference into the document and
// is valid only while that document lives.
const rapidjson::Value& member(const rapidjson::Value& object, const char* key) {
    static const rapidjson::Value kNull;
    if (!object.IsObject()) {
        return kNull;
    }
    auto it = object.FindMember(key);
    return it != object.MemberEnd() ? it->value : kNull;
}

// mdev goes out as standardDeviation. The loss share and the answered count feed the score but are
// not part of the report.
void writeSummary(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* name,
                  const NetworkStatistics& s) {
    w.Key(name);
    w.StartObject();
    w.Key("min");
    w.Uint(s.min);
    w.Key("max");
    w.Uint(s.max);
    w.Key("avg");
    w.Int(s.avg);
    w.Key("standardDeviation");
    w.Int(s.mdev);
    w.EndObject();
}

}  // namespace

NetworkDetectionManager::NetworkDetectionManager(const std::shared_ptr<boost::asio::io_context>& io,
                                                 ProbeFactory factory)
    : NetworkDetectionManager(io, nullptr, std::move(factory)) {}

NetworkDetectionManager::NetworkDetectionManager(const std::shared_ptr<boost::asio::io_context>& io,
                                                 clientSessionDelegator* sink, ProbeFactory factory)
    : m_io(io),
      m_sink(sink),
      m_protect(ClientConfigure::instance()->protectSocket),
      m_factory(std::move(factory)) {
    if (!m_factory) {
        // The default factory holds a raw this, so it must not be copied to anything that outlives
        // the manager. The key alone picks the network type; node and public probers of one
        // network differ only in the address given to start.
        m_factory = [this](int key) -> std::shared_ptr<NetworkPathProbe> {
            if (key == CELLULAR_NODE || key == CELLULAR_PUBLIC) {
                return std::make_shared<MobileNetworkDetection>(m_io, m_protect);
            }
            return std::make_shared<WifiNetworkDetection>(m_io, m_protect);
        };
    }
}

NetworkDetectionManager::~NetworkDetectionManager() {
    stopAll();
}

void NetworkDetectionManager::onMessage(int type) {
    switch (type) {
        case 0:
            // Nothing sets m_stopped back to false, so a stopped manager refuses every later
            // start; a new one has to be made.
            if (m_stopped || !loadConfig()) {
                PLOG_ERROR("start network detection failed.");
                return;
            }
            resolveNext(0);
            break;
        case 2:
        case 3:
            break;
        default:
            PLOG_ERROR("unknow network detection message type:%d.", type);
            break;
    }
}

void NetworkDetectionManager::stop() {
    stopAll();
    PLOG_INFO("network detection manager stop.");
}

// "7:3" gives about 0.7 and 0.3. Text without a colon, "7:3:1" (its right part "3:1" is no number)
// and "0:0" all keep the 5:5 default, hence 0.5 each.
std::pair<float, float> NetworkDetectionManager::parseRatio(const std::string& text) {
    long a = 5;
    long b = 5;
    auto colon = text.find(':');
    if (colon != std::string::npos) {
        long left = 0;
        long right = 0;
        // Requiring a sum of at least 1 keeps the division below from dividing by zero.
        if (readInt(text.substr(0, colon), left) && readInt(text.substr(colon + 1), right) &&
            left + right >= 1) {
            a = left;
            b = right;
        }
    }
    float sum = static_cast<float>(a + b);
    return {static_cast<float>(a) / sum, static_cast<float>(b) / sum};
}

// Stores settings as it reads them, so a false return for an empty public list still leaves the
// other values and the weights in place. Only text that is not a JSON object fails before anything
// is stored.
bool NetworkDetectionManager::loadConfig() {
    std::string text = ClientConfigure::instance()->networkDetectionConfig;
    // These three bytes are the UTF-8 byte order mark, which the parser would otherwise reject as
    // the start of the document.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        PLOG_ERROR("network detection settings are not a JSON object");
        return false;
    }
    m_nodeAddress = jsonText(doc, "nodeAddress");
    const rapidjson::Value& link = member(doc, "multiNetLink");
    const rapidjson::Value& sw = member(link, "networkSwitch");
    m_switch.enable = jsonBool(sw, "enable");
    m_switch.compareTimes = jsonU16(sw, "compareTimes");
    m_switch.compareInterval = jsonU16(sw, "compareInterval");
    m_switch.packetLossVSdelay = jsonText(sw, "packetLossVSdelay");
    m_switch.wifiVS4G = jsonText(sw, "wifiVS4G");
    const rapidjson::Value& check = member(link, "networkCheck");
    const rapidjson::Value& gateway = member(check, "gatewayCheckPoint");
    m_gateway.enable = jsonBool(gateway, "enable");
    m_gateway.method = jsonText(gateway, "method");
    m_gateway.port = jsonU16(gateway, "port");
    const rapidjson::Value& pub = member(check, "publicCheckPoint");
    m_public.enable = jsonBool(pub, "enable");
    m_public.method = jsonText(pub, "method");
    const rapidjson::Value& list = member(pub, "address");
    if (list.IsArray()) {
        for (const auto& entry : list.GetArray()) {
            if (entry.IsString()) {
                m_public.address.emplace_back(entry.GetString());
            }
        }
    }
    const rapidjson::Value& node = member(check, "nodeCheckPoint");
    m_node.enable = jsonBool(node, "enable");
    m_node.method = jsonText(node, "method");
    m_node.port = jsonU16(node, "port");
    m_nodePort = m_node.port;

    // The weights are filled before they are published in m_weights, whose being null tells
    // reportResult() that no settings were read yet.
    auto weights = std::make_shared<simpleNetworkEvaluation>();
    std::tie(weights->lossWeight, weights->delayWeight) = parseRatio(m_switch.packetLossVSdelay);
    std::tie(weights->wifiWeight, weights->cellularWeight) = parseRatio(m_switch.wifiVS4G);
    m_weights = weights;
    if (m_public.address.empty()) {
        PLOG_ERROR("public ip is empty, start network detection failed.");
        return false;
    }
    return true;
}

// Resolves the public check point entry by entry without holding the engine
// thread; IPv4 only, since the probes are IPv4 sockets.
void NetworkDetectionManager::resolveNext(size_t entry) {
    if (m_stopped) {
        return;
    }
    // Synchronous part of the search: entries without a port are skipped, and a literal IPv4
    // address starts the probers at once. The first host name leaves the loop, and its callback
    // carries on with the next entry if the lookup fails, so just one lookup is under way at a
    // time.
    for (; entry < m_public.address.size(); ++entry) {
        const std::string& item = m_public.address[entry];
        auto colon = item.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string host = item.substr(0, colon);
        auto port = static_cast<uint16_t>(std::atoi(item.c_str() + colon + 1) & 0xFFFF);
        boost::system::error_code error;
        auto numeric = boost::asio::ip::make_address_v4(host, error);
        if (!error) {
            m_publicAddress = numeric.to_string();
            m_publicPort = port;
            PLOG_INFO("dns:%s to %s:%d", host.c_str(), m_publicAddress.c_str(), static_cast<int>(port));
            startProbers();
            return;
        }
        m_resolver = std::make_shared<boost::asio::ip::tcp::resolver>(*m_io);
        // stopAll() cancels the resolver before this manager goes, and a
        // cancelled wait touches nothing.
        auto callback = [this, host, port, entry](
                            const boost::system::error_code& ec,
                            const boost::asio::ip::tcp::resolver::results_type& results) {
            // The error is tested first, so a cancelled lookup returns before m_stopped is read
            // through this, when the manager may already be gone.
            if (ec == boost::asio::error::operation_aborted || m_stopped) {
                return;
            }
            auto keep = m_resolver;  // resolving the next entry replaces it
            NetworkDetectionManager* manager = this;
            if (!ec) {
                for (const auto& result : results) {
                    std::string text = result.endpoint().address().to_string();
                    if (!text.empty()) {
                        manager->m_publicAddress = text;
                        manager->m_publicPort = port;
                        PLOG_INFO("dns:%s to %s:%d", host.c_str(), text.c_str(), static_cast<int>(port));
                        manager->startProbers();
                        return;
                    }
                }
            }
            PLOG_WARN("public check point %s does not resolve, skipped", host.c_str());
            manager->resolveNext(entry + 1);
        };
        m_resolver->async_resolve(boost::asio::ip::tcp::v4(), host, std::to_string(port), callback);
        return;
    }
    // No public check point: the node probers alone cannot be compared, so
    // nothing is started.
    PLOG_ERROR("public ip is empty, start network detection failed.");
    PLOG_ERROR("start network detection failed.");
}

// Each prober is entered in the table before it starts, so stopAll() reaches it. A comparison
// needs all four, so if either check point uses a method other than "tcp" the timer still runs but
// reportResult() returns without deciding.
void NetworkDetectionManager::startProbers() {
    if (m_node.method == "tcp") {
        auto cellular = m_factory(CELLULAR_NODE);
        m_probers[CELLULAR_NODE] = cellular;
        cellular->start(m_nodeAddress, m_nodePort);
        auto wifi = m_factory(WIFI_NODE);
        m_probers[WIFI_NODE] = wifi;
        wifi->start(m_nodeAddress, m_nodePort);
    }
    if (m_public.method == "tcp") {
        auto cellular = m_factory(CELLULAR_PUBLIC);
        m_probers[CELLULAR_PUBLIC] = cellular;
        cellular->start(m_publicAddress, m_publicPort);
        auto wifi = m_factory(WIFI_PUBLIC);
        m_probers[WIFI_PUBLIC] = wifi;
        wifi->start(m_publicAddress, m_publicPort);
    }
    startCompareTimer();
}

void NetworkDetectionManager::startCompareTimer() {
    // An interval of 0 would compare without pause; one second is the floor.
    uint64_t ticks = uint64_t{m_switch.compareInterval == 0 ? 1U : m_switch.compareInterval} * 1024;
    m_compareTimer = makeEngineProbeTimer(*m_io);
    armCompareTimer(ticks);
}

// The timer belongs to this manager and is stopped before the manager goes.
void NetworkDetectionManager::armCompareTimer(uint64_t ticks) {
    if (!m_compareTimer || m_compareTimer->stopped()) {
        return;
    }
    // The timer is armed again only after the comparison has finished, so comparisons do not
    // overlap. If the manager was stopped meanwhile, the check above ends the chain.
    m_compareTimer->arm(ticks, [this, ticks]() {
        reportResult();
        armCompareTimer(ticks);
    });
}

// Combines delivery and steadiness; the average delay plays no part. With both weights 0.5, a loss
// of 0.25 gives 37.5 and an mdev of 20 gives 40, and the sum 77.5 is cut to 77.
int NetworkDetectionManager::score(const NetworkStatistics& s, const simpleNetworkEvaluation& w) {
    // Without this exit, a path with full loss and an mdev of 0 would still earn 50 points at
    // equal weights.
    if (s.answered == 0) {
        return 0;
    }
    // The clamp to 0..100 keeps the steadiness term from going negative or above its full share.
    float mdev = static_cast<float>(std::min(s.mdev < 0 ? 0 : s.mdev, 100));
    float value = (1.0F - s.lost) * w.lossWeight * 100.0F + (100.0F - mdev) * w.delayWeight;
    return static_cast<int>(value);
}

// stats has to be in prober key order: cellular to node, cellular to public, Wi-Fi to node, Wi-Fi
// to public.
std::string NetworkDetectionManager::buildResultJson(bool toCellular, const NetworkStatistics stats[4]) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("networkSwtichTo");
    w.String(toCellular ? "4g" : "wifi");
    w.Key("timeStamp");
    w.Int(static_cast<int32_t>(std::time(nullptr)));
    w.Key("network4gDetection");
    w.StartObject();
    writeSummary(w, "network4gToNode", stats[0]);
    writeSummary(w, "network4gToPublic", stats[1]);
    w.EndObject();
    w.Key("networkWifiDetection");
    w.StartObject();
    writeSummary(w, "networkWifiToNode", stats[2]);
    writeSummary(w, "networkWifiToPublic", stats[3]);
    w.EndObject();
    w.EndObject();
    return buffer.GetString();
}

void NetworkDetectionManager::reportResult() {
    if (!m_weights) {
        return;
    }
    // With all four keys known to be present, the indexing below cannot insert a null prober.
    for (int key : {CELLULAR_NODE, WIFI_NODE, CELLULAR_PUBLIC, WIFI_PUBLIC}) {
        if (m_probers.find(key) == m_probers.end()) {
            return;
        }
    }
    static const char* const kNames[4] = {"4g to node", "4g to public", "wifi to node", "wifi to public"};
    NetworkStatistics stats[4];
    int scores[4];
    for (int key = 0; key < 4; ++key) {
        stats[key] = m_probers[key]->statistics(m_switch.compareInterval);
        const NetworkStatistics& s = stats[key];
        PLOG_DEBUG("%s result: max:%u, min:%u, avg:%u, mdev:%u, lost:%1.2f", kNames[key], s.max, s.min,
                   static_cast<unsigned>(s.avg), static_cast<unsigned>(s.mdev), static_cast<double>(s.lost));
        scores[key] = score(s, *m_weights);
    }
    // Each path's two scores are added, then weighted: Wi-Fi scores 80 and 60 at weight 0.5 give
    // 70.
    auto wifiScore = static_cast<int>(m_weights->wifiWeight * static_cast<float>(scores[2] + scores[3]));
    auto cellularScore =
        static_cast<int>(m_weights->cellularWeight * static_cast<float>(scores[0] + scores[1]));
    // A tie counts for Wi-Fi, whichever path is in use.
    bool cellularBetter = cellularScore > wifiScore;
    PLOG_DEBUG("is use 4G:%d, optimal link type: %s", m_usingCellular ? 1 : 0,
               cellularBetter ? "4g" : "wifi");
    bool switched = false;
    if (!m_usingCellular) {
        if (cellularBetter) {
            // The other path's counter doubles as a mark that the run was broken. With
            // compareTimes 3, the wins cellular, Wi-Fi, cellular leave m_cellularBetter at 1, not
            // 2, and two more cellular wins in a row are needed to switch.
            if (m_wifiBetter != 0) {
                m_wifiBetter = 0;
                m_cellularBetter = 1;
            } else {
                ++m_cellularBetter;
            }
            // With compareTimes 0 or 1 a single win is enough.
            if (m_cellularBetter >= m_switch.compareTimes) {
                switchToCellular();
                switched = true;
            }
        } else if (m_wifiBetter == 0) {
            m_wifiBetter = 1;
        }
    } else {
        // Mirror of the branch above. After a switch the winner's counter is still above zero, so
        // the first win of the other path starts its run at 1.
        if (!cellularBetter) {
            if (m_cellularBetter != 0) {
                m_cellularBetter = 0;
                m_wifiBetter = 1;
            } else {
                ++m_wifiBetter;
            }
            if (m_wifiBetter >= m_switch.compareTimes) {
                switchToWifi();
                switched = true;
            }
        } else if (m_cellularBetter == 0) {
            m_cellularBetter = 1;
        }
    }
    if (!switched) {
        return;
    }
    // The switch has already flipped m_usingCellular, so it names the new path here. The report
    // uses the copies in stats, taken before the probers are cleared.
    upload(buildResultJson(m_usingCellular, stats));
    // Clearing both networks makes later comparisons rest on fresh results rather than on those
    // that caused this switch.
    for (auto& [key, prober] : m_probers) {
        prober->clearResults();
    }
}

void NetworkDetectionManager::upload(const std::string& document) {
    if (m_sink != nullptr) {
        m_sink->uploadMessage(0, "UPLOAD_SWITCH", document);
    } else {
        EventUpLoad::instance()->uploadMessage(0, "UPLOAD_SWITCH", document);
    }
}

// Replacing a watch stops the old one, while setting the same one again leaves it running. A watch
// handed over after the manager stopped is stopped at once.
void NetworkDetectionManager::setReachableDetection(std::shared_ptr<NetworkReachableDetection> watch) {
    if (m_reachable && m_reachable != watch) {
        m_reachable->stop();
    }
    m_reachable = std::move(watch);
    if (m_stopped && m_reachable) {
        m_reachable->stop();
    }
}

void NetworkDetectionManager::switchToCellular() {
    m_usingCellular = true;
    BufferPtr empty;
    postTunMessage(NETWORK_TO_CELLULAR, empty);
}

void NetworkDetectionManager::switchToWifi() {
    m_usingCellular = false;
    BufferPtr empty;
    postTunMessage(NETWORK_TO_WIFI, empty);
}

// Can run more than once, as stop() and then the destructor both call it: released pointers are
// null and the table is empty by then.
void NetworkDetectionManager::stopAll() {
    // Set before anything is torn down, so a lookup or start arriving while the manager still
    // exists sees it and does not bring probers back.
    m_stopped = true;
    if (m_resolver) {
        m_resolver->cancel();
        m_resolver.reset();
    }
    for (auto& [key, prober] : m_probers) {
        prober->stop();
    }
    m_probers.clear();
    if (m_reachable) {
        m_reachable->stop();
        m_reachable.reset();
    }
    if (m_compareTimer) {
        m_compareTimer->stop();
        m_compareTimer.reset();
    }
}

}  // namespace zvproxy
