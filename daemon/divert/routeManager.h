#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zvproxy {

class MmdbAdapter;

// The outTag of an IPv4 destination: single-address rules, network rules
// (longest prefix wins), addresses learned from DNS answers and the divert
// command socket, then the location database mapped through the geoip
// rules, then the default action. Addresses are host byte order.
class RouteManager : public std::enable_shared_from_this<RouteManager> {
  public:
    RouteManager();
    ~RouteManager();

    struct IpRule {
        uint32_t address = 0;
        uint32_t mask = 0;
    };
    // "a.b.c.d", "a.b.c.d/n" or "a.b.c.d:m.m.m.m"; throws Ipv4Error for a bad
    // address, a prefix length above 32 or a mask that is not contiguous.
    static IpRule parseIpRule(const std::string& text);

    // Throws Ipv4Error, leaving the tables unchanged.
    void setIpRules(const std::string& rule, const std::string& outTag);
    std::string lookUpRoute(uint32_t address);
    void learnHost(uint32_t address, const std::string& outTag);
    void addRpcHost(uint32_t address, const std::string& outTag);
    void setDefaultAction(const std::string& outTag);
    std::string getDefaultAction() const;
    void setGeoipAction(const std::string& code, const std::string& outTag);
    // False when the database could not be opened (it is kept closed then).
    bool openMmdb(const std::string& path);
    bool hasMmdb() const { return m_mmdb != nullptr; }
    void startDivertRpc(const boost::shared_ptr<boost::asio::io_context>& io);
    void clear();

    size_t learnedCount() const;

    // Everything a document load can change, for putting it back when the
    // load fails part-way.
    struct Snapshot;
    std::shared_ptr<Snapshot> snapshot() const;
    void restore(const Snapshot& snapshot);

  private:
    // Remembered answers, the oldest evicted first once the capacity is
    // reached; a write refreshes an entry.
    struct Learned {
        std::string outTag;
        std::list<uint32_t>::iterator order;
    };
    void rememberLocked(uint32_t address, const std::string& outTag);
    bool lookupSubnet(uint32_t address, std::string& outTag);
    void forgetComputed();

    mutable std::mutex m_hostMutex;
    std::unordered_map<uint32_t, std::string> m_hostRules;
    std::unordered_map<uint32_t, Learned> m_learned;
    std::list<uint32_t> m_learnedOrder;
    // Answers worked out from the rules; dropped whenever a rule, the
    // default, the geoip table or the database changes.
    std::unordered_map<uint32_t, std::string> m_computed;

    mutable std::recursive_mutex m_subnetMutex;
    // One table per prefix length, keyed by network address.
    std::array<std::unordered_map<uint32_t, std::string>, 33> m_subnets;
    uint64_t m_prefixesInUse = 0;

    std::string m_defaultAction;
    std::shared_ptr<MmdbAdapter> m_mmdb;
    std::map<std::string, std::string> m_geoipActions;
};

}  // namespace zvproxy
