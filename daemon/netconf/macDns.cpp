/*
 * Applies the tunnel's DNS settings to a configuration store and puts the earlier ones back.
 * setdns reads the keys into an Info, saves a marker naming the primary service, then writes
 * either the tunnel's own service key or, with the prior values beside it, the primary service's
 * key. resetdns undoes this and drops the marker last, which is how restore_after_crash knows that
 * work is left. previous_ carries the last applied view between calls and error_ the reason of a
 * failure; neither has a lock, so calls on one MacDNS must not overlap.
 */
#include "daemon/netconf/macDns.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "daemon/common/plumoLog.h"
#include "daemon/tun/ipAddr.h"
#include "daemon/tun/tunLog.h"
#include "platform/command/commandRunner.h"

namespace zvproxy {

namespace {
std::string read_release() {
    utsname u{};
    if (::uname(&u) != 0)
        return {};
    return u.release;
}

// The whole part must be a number: of release "6.8.0-45-generic" the parts 6 and 8 are read and
// "0-45-generic" is refused. At most nine digits are taken, which keeps the result within int; a
// tenth also ends in refusal.
int parse_part(const std::string& p, bool& ok) {
    ok = false;
    if (p.empty())
        return -1;
    size_t k = p[0] == '-' ? 1 : 0;
    long v = 0;
    size_t j = k;
    for (; j < p.size() && p[j] >= '0' && p[j] <= '9' && j - k < 9; ++j)
        v = v * 10 + (p[j] - '0');
    if (j != p.size())
        return -1;
    ok = true;
    return static_cast<int>(k ? -v : v);
}
}  // namespace

MacVersion::MacVersion() : MacVersion(read_release()) {}

MacVersion::MacVersion(const std::string& release) {
    if (release.empty())
        return;
    // An unreadable part leaves its field at -1 without stopping the later ones; parts past the
    // third are ignored.
    const auto parts = splitByChar(release, '.');
    int* fields[3] = {&major, &minor, &build};
    for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
        bool ok;
        const int v = parse_part(parts[i], ok);
        if (ok)
            *fields[i] = v;
    }
}

std::string MacVersion::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

DnsPurgeSettings& dns_purge_settings() {
    static DnsPurgeSettings s;
    return s;
}

// ---- Config

MacDNS::Config::Config(const TunBuilderCapture& settings) {
    for (const auto& d : settings.dns_servers)
        dns_servers.push_back(d.address);
    search_domains = settings.search_domains;
    adapter_domain_suffix = settings.adapter_domain_suffix;
    redirect_dns = settings.reroute_gw.ipv4 || (!dns_servers.empty() && search_domains.empty());
}

std::string MacDNS::Config::to_string() const {
    return "RD=" + std::string(redirect_dns ? "1" : "0") + " SO=" + std::to_string(search_order) +
           " DNS=" + array_to_text(dns_servers, ',') + " DOM=" + array_to_text(search_domains, ',') +
           " ADS=" + adapter_domain_suffix;
}

// ---- Info

std::string MacDNS::Info::primary_dns_key(const DSDict& global, const DSDict& info, bool prefer_saved) {
    std::string g = DSDict::dict_get_text(&global.snapshot, "PrimaryService");
    std::string s = DSDict::dict_get_text(&info.snapshot, "PrimaryService");
    // An apply follows the current primary service and falls back to the saved name; a revert does
    // the opposite. If the service was A at the apply and is B now, the revert gets A's key.
    std::string p = prefer_saved ? (s.empty() ? g : s) : (g.empty() ? s : g);
    if (p.empty())
        throw macdns_error("no primary service");
    return "Setup:/Network/Service/" + p + "/DNS";
}

MacDNS::Info::Info(DynamicStore& store, const std::string& client_name, bool prefer_saved)
    : global_ipv4(store, client_name, "State:/Network/Global/IPv4"),
      service_info(store, client_name, "State:/Network/Service/" + client_name + "/Info"),
      service_dns(store, client_name, "State:/Network/Service/" + client_name + "/DNS") {
    primary_dns.emplace(store, client_name, primary_dns_key(global_ipv4, service_info, prefer_saved));
}

std::string MacDNS::Info::to_string() const {
    return global_ipv4.to_string() + service_info.to_string() + service_dns.to_string() +
           (primary_dns ? primary_dns->to_string() : std::string());
}

// ---- MacDNS

MacDNS::MacDNS(std::string name) : client_name(std::move(name)) {}

void MacDNS::cleanup_previous_service(Info& fresh) {
    // When the primary service has moved from A to B, A still carries the tunnel's values and must
    // be put back before setdns makes the marker name B. If that restore throws, previous_ is kept
    // and the caller gives up before touching B, so the next call tries A again.
    if (previous_ && previous_->primary_dns->key != fresh.primary_dns->key) {
        // The previous service's saved values are in the store, not in the old
        // snapshot: read that key afresh before restoring it.
        try {
            DSDict again(fresh.global_ipv4.store, client_name, previous_->primary_dns->key);
            previous_->primary_dns.emplace(std::move(again));
        } catch (...) {
        }
        restore_primary_dns(previous_.get());
        previous_.reset();
    }
}

bool MacDNS::restore_primary_dns(Info* info) {
    if (!info)
        return false;
    DSDict& d = *info->primary_dns;
    d.begin_modify();
    d.restore_prior();
    // Without saved entries there is nothing to put back. This has to be caught here because
    // write_to_store also returns false when there is nothing to write, and below that would count
    // as a failed restore.
    if (!d.is_modified())
        return false;
    // A revert that did not land must not look done: the caller keeps what
    // tells the next start to try again.
    if (!d.write_to_store())
        throw macdns_error("cannot restore " + d.key + ": " + d.error);
    return true;
}

bool MacDNS::write_marker(Info& info) {
    // With no service named in the global key, Info has already taken the name from the marker
    // itself, so the existing marker stays as it is and counts as saved.
    auto it = info.global_ipv4.snapshot.find("PrimaryService");
    if (it == info.global_ipv4.snapshot.end())
        return true;
    info.service_info.reset_modified();
    info.service_info.set("PrimaryService", it->second);
    return !info.service_info.is_modified() || info.service_info.write_to_store();
}

bool MacDNS::setdns(const Config& config) {
    error_.clear();
    try {
        DynamicStore& store = DSDict::store_create(client_name);
        Info::Ptr info(new Info(store, client_name));
        cleanup_previous_service(*info);
        // What tells the next start that there is something to restore is
        // saved before anything changes: a kill at any moment after this line
        // is put right by restore_after_crash. A marker that cannot be saved
        // stops the change here, before the system is touched.
        const bool had_marker = !info->service_info.snapshot.empty();
        if (!write_marker(*info))
            throw macdns_error("cannot save the restore marker: " + info->service_info.error);
        bool changed;
        // Remembers which dictionary a branch wrote: false from write_to_store can mean nothing to
        // write or a refusal, and only the dictionary's error text tells them apart.
        DSDict* written;
        if (!config.redirect_dns) {
            // Split mode: the working copy starts empty, so entries of an earlier apply do not
            // carry over. If either list is empty nothing is set at all, and the write then
            // removes the key.
            info->service_dns.reset_modified();
            if (!config.dns_servers.empty() && !config.search_domains.empty()) {
                info->service_dns.set("ServerAddresses", config.dns_servers);
                info->service_dns.set("SupplementalMatchDomains", config.search_domains);
                info->service_dns.set("SupplementalMatchDomainsNoSearch", int32_t{1});
            }
            changed = info->service_dns.write_to_store();
            written = &info->service_dns;
        } else if (!config.interface_name.empty() && !config.dns_servers.empty() &&
                   store.dns_per_interface()) {
            // The system's resolver takes DNS per device: the tunnel's servers
            // go to the tunnel device, every name routed to them, and the
            // primary service's own settings stay as they are. They go with
            // the device, so a crash leaves nothing to put back.
            info->service_dns.reset_modified();
            info->service_dns.set("ServerAddresses", config.dns_servers);
            info->service_dns.set("SupplementalMatchDomains", std::vector<std::string>{""});
            info->service_dns.set("InterfaceName", config.interface_name);
            changed = info->service_dns.write_to_store();
            written = &info->service_dns;
            if (changed)
                PLOG_INFO("DNS: the servers of %s go to the system's resolver for that device",
                          config.interface_name.c_str());
        } else {
            DSDict& p = *info->primary_dns;
            // begin_modify starts from the snapshot, unlike reset_modified, so the service's other
            // entries survive. Each save_prior must come before the set of the same entry, or the
            // record would hold the tunnel's value and the revert would bring that back.
            p.begin_modify();
            if (!config.dns_servers.empty()) {
                p.save_prior("ServerAddresses");
                p.set("ServerAddresses", config.dns_servers);
            }
            p.save_prior("SearchDomains");
            if (!config.adapter_domain_suffix.empty()) {
                p.set("SearchDomains", std::vector<std::string>{config.adapter_domain_suffix});
            }
            p.save_prior("SearchOrder");
            p.set("SearchOrder", int32_t{config.search_order});
            changed = p.write_to_store();
            written = &p;
        }
        previous_ = info;
        if (!written->error.empty())
            throw macdns_error("cannot change " + written->key + ": " + written->error);
        // A marker found at the start may cover an earlier apply that is still in place, for
        // instance when the same settings are applied twice, and must stay. Only a marker added by
        // this call is taken away again.
        if (changed) {
            TUN_LOG_DEBUG("MacDNS: SETDNS " << version.to_string() << "\n" << info->to_string());
        } else if (!had_marker) {
            // Nothing changed, so nothing is to be restored.
            store.remove_value(info->service_info.key);
        }
        return changed;
    } catch (const std::exception& e) {
        // A marker saved before the failure is left in the store, so resetdns or the next start
        // can still undo whatever part did land.
        error_ = e.what();
        TUN_LOG_DEBUG("MacDNS: setdns exception: " << e.what());
        TUN_LOG_ERROR("MacDNS: the DNS settings were not changed: " << e.what());
        PLOG_ERROR("DNS settings not changed: %s", e.what());
        return false;
    }
}

bool MacDNS::resetdns() {
    error_.clear();
    bool changed = false;
    try {
        DynamicStore& store = DSDict::store_create(client_name);
        Info::Ptr info(new Info(store, client_name, true));
        cleanup_previous_service(*info);
        // A throw in this or a later step leaves the marker for another try. changed may already
        // be true by then, so a true result can come together with a non-empty last_error.
        changed = restore_primary_dns(info.get());
        // The marker goes last, and only once everything it covers is back.
        if (!info->service_dns.snapshot.empty()) {
            if (!info->service_dns.remove_from_store())
                throw macdns_error("cannot revert " + info->service_dns.key + ": " + info->service_dns.error);
            changed = true;
        }
        if (!info->service_info.snapshot.empty()) {
            if (!info->service_info.remove_from_store())
                throw macdns_error("cannot remove the restore marker: " + info->service_info.error);
            changed = true;
        }
        if (changed)
            TUN_LOG_DEBUG("MacDNS: RESETDNS " << version.to_string() << "\n" << info->to_string());
    } catch (const std::exception& e) {
        error_ = e.what();
        TUN_LOG_ERROR("MacDNS: resetdns exception: " << e.what());
        PLOG_ERROR("DNS settings not restored (kept for the next try): %s", e.what());
    }
    return changed;
}

bool MacDNS::crash_state_left() {
    DynamicStore& store = DSDict::store_create(client_name);
    const auto info = store.copy_value("State:/Network/Service/" + client_name + "/Info");
    return info && !info->empty();
}

bool MacDNS::restore_after_crash() {
    if (!crash_state_left())
        return false;
    TUN_LOG_INFO("MacDNS: restoring DNS settings left by an earlier run");
    const bool changed = resetdns();
    if (changed) {
        purge_resolver_cache();
        signal_reconfiguration();
    }
    return changed;
}

void MacDNS::purge_resolver_cache() {
    const auto& cmd = dns_purge_settings().command;
    // access does not search PATH, so the command's first word has to be a path; an empty command
    // switches the purge off.
    if (cmd.empty() || ::access(cmd[0].c_str(), X_OK) != 0)
        return;
    TUN_LOG_INFO(array_to_text(cmd, ' '));
    std::string out;
    command_runner().run(cmd, out);
}

bool MacDNS::signal_reconfiguration() {
    return DSDict::signal_reconfiguration(client_name);
}

// ---- watchdog

MacDNSWatchdog::MacDNSWatchdog() : macdns_(new MacDNS("proxyConnect")) {}

bool MacDNSWatchdog::setdns(const MacDNS::Config::Ptr& config, unsigned int flags) {
    bool changed;
    if (!config) {
        config_.reset();
        changed = macdns_->resetdns();
    } else {
        config_ = config;
        if (flags & DNS_ENABLE)
            PLOG_INFO("MacDNSWatchdog::setdns: no watchdog thread on this system; applying once");
        changed = macdns_->setdns(*config);
    }
    if ((flags & DNS_PURGE) && changed) {
        macdns_->purge_resolver_cache();
        macdns_->signal_reconfiguration();
    }
    return changed;
}

void MacDNSWatchdog::DNSAction::execute(std::ostream& os) {
    os << to_string() << std::endl;
    if (!parent_)
        return;
    // The result is not enough here, as false also means that nothing needed changing; only
    // last_error tells a failure.
    parent_->setdns(config_, flags_);
    if (!parent_->last_error().empty())
        throw Exception(parent_->last_error());
}

std::string MacDNSWatchdog::DNSAction::to_string() const {
    // Flags 5, enable and purge, read as "FLAGS=EF"; a null config, which is a revert, adds
    // nothing after them.
    std::string s = "MacDNSAction: FLAGS=";
    if (flags_ & DNS_ENABLE)
        s += 'E';
    if (flags_ & DNS_SYNC)
        s += 'S';
    if (flags_ & DNS_PURGE)
        s += 'F';
    if (config_)
        s += " " + config_->to_string();
    return s;
}

}  // namespace zvproxy
