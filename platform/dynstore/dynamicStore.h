#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zvproxy {

class ResolvedClient;

// A value of the store's dictionaries: text, integer or list of texts.
using DSValue = std::variant<std::string, int32_t, std::vector<std::string>>;
using DSDictionary = std::map<std::string, DSValue>;

// Keyed dictionaries describing the system's network state, with the key
// names of the engine ("State:/Network/Global/IPv4",
// "Setup:/Network/Service/<service>/DNS", ...).
class DynamicStore {
  public:
    virtual ~DynamicStore() = default;
    // The dictionary under the key, or nothing when the key is absent.
    virtual std::optional<DSDictionary> copy_value(const std::string& key) = 0;
    virtual bool set_value(const std::string& key, const DSDictionary& value) = 0;
    virtual bool remove_value(const std::string& key) = 0;
    // Tells watchers that the key changed; nothing watches on Linux.
    virtual bool notify_value(const std::string& key) { return true; }
    // Why the calling thread's last set_value or remove_value failed, with the
    // system's reason ("... No space left on device"); empty after a success.
    virtual std::string last_error() const { return {}; }
    // Whether the system's resolver takes DNS servers per network device: a
    // service DNS dictionary ("State:/Network/Service/<service>/DNS") that
    // names an "InterfaceName" is then given to it for that device, and goes
    // with the device.
    virtual bool dns_per_interface() { return false; }
};

// In-memory store for tests; writes can be made to fail, and the store can
// say that DNS goes per device.
class MemoryDynamicStore : public DynamicStore {
  public:
    std::optional<DSDictionary> copy_value(const std::string& key) override;
    bool set_value(const std::string& key, const DSDictionary& value) override;
    bool remove_value(const std::string& key) override;
    std::string last_error() const override;
    bool dns_per_interface() override { return per_interface; }

    void put(const std::string& key, const DSDictionary& value) { set_value(key, value); }
    bool has(const std::string& key) const;
    bool fail_writes = false;
    bool per_interface = false;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, DSDictionary> values_;
};

struct DynamicStoreSettings {
    // Where saved prior values live so that a start after a crash finds them.
    std::string state_dir = "/var/lib/com.vorel.Pondrake.helper/state/";
    // The resolver configuration that the DNS keys read and write.
    std::string resolver_path = "/etc/resolv.conf";
    // systemd-resolved's client; nullptr: the process-wide one (the system bus).
    ResolvedClient* resolved = nullptr;
};

// The Linux store.
// - "State:/Network/Global/IPv4" / "...IPv6" come from the main routing table of
//   the caller's network namespace: PrimaryInterface and PrimaryService are the
//   interface of the default route, Router its gateway. They cannot be written.
// - Name resolution belongs either to systemd-resolved (it runs on the system
//   bus, in this network namespace, and keeps /etc/resolv.conf as its own stub,
//   uplink or static file) or to the resolver file (resolver_manager() says
//   which). "Setup:/Network/Service/<service>/DNS" reads what the system
//   resolves with: the device's servers and search domains in systemd-resolved
//   (its global servers when the device has none), else the resolver file's
//   nameserver and search lines. Only the resolver file is ever written
//   through it: ServerAddresses become its nameserver lines, SearchDomains its
//   search line, and every other entry (search order, saved prior values) is
//   kept in the restore record beside the file's text as it was. The file is
//   put back exactly (bytes, mode, or the same symbolic link) once the servers
//   and domains are back to what they were, and only while it still holds
//   what the store wrote: a file another program rewrote meanwhile is left as
//   it is. A resolver file systemd-resolved owns is never written.
// - "State:/Network/Service/<service>/DNS" naming an "InterfaceName", where
//   systemd-resolved owns name resolution: that device's DNS in it
//   (ServerAddresses; SupplementalMatchDomains as routing domains, "" routing
//   every name; SearchDomains as search domains; the device is a default route
//   for names when "" is among the match domains or there are none). Reading
//   it gives what systemd-resolved holds for the device; removing it reverts
//   the device.
// - Any other key is a dictionary kept in the state directory.
// The state directory holds one file per key and one restore record for the
// resolver file, each replaced whole (temporary copy in the same directory,
// fsync, rename, fsync of the directory), so that a kill or a full or
// read-only disk leaves either the old file or the new one, never a part, and
// what is saved is on disk before the system is changed. Removals are unlinks,
// which need no free space. The resolver file is replaced the same way in its
// own directory; one that cannot be renamed over (a bind mount, as in a
// network namespace) is rewritten in place page by page in an order that
// leaves, at any kill, text a reader takes for either the old or the new.
// Every failure says why through last_error().
class LinuxDynamicStore : public DynamicStore {
  public:
    explicit LinuxDynamicStore(DynamicStoreSettings settings = {});
    std::optional<DSDictionary> copy_value(const std::string& key) override;
    bool set_value(const std::string& key, const DSDictionary& value) override;
    bool remove_value(const std::string& key) override;
    std::string last_error() const override;
    bool dns_per_interface() override;

    const DynamicStoreSettings& settings() const { return settings_; }
    // Removes the temporary copies (state files and the resolver file's) that
    // a writer killed before its rename left behind.
    void remove_stale_temporaries();

    // Who owns name resolution, for the log: "systemd-resolved ..." or
    // "the resolver file ...", with what was found.
    struct ResolverManager {
        bool resolved = false;
        std::string description;
    };
    ResolverManager resolver_manager();

    // Parses resolver file text into ServerAddresses / SearchDomains.
    static DSDictionary parse_resolver(const std::string& text);

  private:
    struct ResolverRecord;
    ResolvedClient& resolved() const;
    std::string state_path(const std::string& name) const;
    std::string key_path(const std::string& key) const;
    bool write_state(const std::string& path, const std::string& data);
    bool remove_state(const std::string& path);
    std::optional<ResolverRecord> load_record();
    bool save_record(const ResolverRecord& record);
    bool record_still_ours(const ResolverRecord& record);
    std::optional<DSDictionary> copy_resolver(const std::string& service);
    bool set_resolver(const DSDictionary& value);
    bool put_resolver_back(const ResolverRecord& record);
    std::optional<DSDictionary> copy_link(const std::string& key, const DSDictionary& saved);
    bool set_link(const std::string& key, const DSDictionary& value);
    bool remove_link(const std::string& key, const DSDictionary& saved);
    std::optional<DSDictionary> load_key(const std::string& key);
    bool migrate_legacy();

    DynamicStoreSettings settings_;
    std::mutex mutex_;
};

// Where the Linux store says what it decided on its own (a restore record it
// dropped because another program rewrote the resolver file since, a file it
// left as that program wrote it); nothing by default.
using DynamicStoreLog = std::function<void(const std::string& line)>;
void set_dynamic_store_log(DynamicStoreLog log);

// The route-table views of the Linux store, readable on their own.
std::optional<DSDictionary> read_global_ipv4();
std::optional<DSDictionary> read_global_ipv6();

// The process-wide store: a LinuxDynamicStore with the default settings unless
// replaced. The caller of set_dynamic_store keeps ownership; nullptr restores
// the default.
DynamicStore& dynamic_store();
void set_dynamic_store(DynamicStore* store);

// Atomic file replacement; false with errno set on failure. The copy is
// written as <path>.zvtmp.<pid>.<random> beside the path, synced, renamed over
// it, and the directory synced. A file that cannot be renamed over (a mount
// point) is rewritten in place as LinuxDynamicStore describes.
inline constexpr const char* kTemporaryInfix = ".zvtmp.";
// Removes, in the directory, the temporary copies of files whose names begin
// with prefix (empty: any) that were left by a writer no longer running.
void remove_stale_temporaries(const std::string& directory, const std::string& prefix);
bool write_file_atomic(const std::string& path, const std::string& data, unsigned mode = 0644);
bool read_file(const std::string& path, std::string& data);

}  // namespace zvproxy
