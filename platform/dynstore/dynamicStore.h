#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zvproxy {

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
};

// In-memory store for tests; writes can be made to fail.
class MemoryDynamicStore : public DynamicStore {
  public:
    std::optional<DSDictionary> copy_value(const std::string& key) override;
    bool set_value(const std::string& key, const DSDictionary& value) override;
    bool remove_value(const std::string& key) override;

    void put(const std::string& key, const DSDictionary& value) { set_value(key, value); }
    bool has(const std::string& key) const;
    bool fail_writes = false;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, DSDictionary> values_;
};

struct DynamicStoreSettings {
    // Where saved prior values live so that a start after a crash finds them.
    std::string state_dir = "/var/lib/com.vorel.Pondrake.helper/state/";
    // The resolver configuration that the DNS keys read and write.
    std::string resolver_path = "/etc/resolv.conf";
};

// The Linux store.
// - "State:/Network/Global/IPv4" / "...IPv6" come from the main routing table of
//   the caller's network namespace: PrimaryInterface and PrimaryService are the
//   interface of the default route, Router its gateway. They cannot be written.
// - "Setup:/Network/Service/<service>/DNS" is the resolver file: ServerAddresses
//   are its nameserver lines, SearchDomains its search line; every other entry
//   of that dictionary (search order, saved prior values) is kept in the state
//   directory. The file's bytes as they were before the first change are kept
//   there too, and are written back exactly once the servers and domains are
//   back to what they were. The file is never removed.
// - Any other key is a dictionary kept in the state directory.
// Every file is replaced atomically (temporary file, fsync, rename); a resolver
// file that is a mount point is rewritten in place instead.
class LinuxDynamicStore : public DynamicStore {
  public:
    explicit LinuxDynamicStore(DynamicStoreSettings settings = {});
    std::optional<DSDictionary> copy_value(const std::string& key) override;
    bool set_value(const std::string& key, const DSDictionary& value) override;
    bool remove_value(const std::string& key) override;

    const DynamicStoreSettings& settings() const { return settings_; }
    // Removes the temporary copies (state files and the resolver file's) that
    // a writer killed before its rename left behind.
    void remove_stale_temporaries();

    // Parses resolver file text into ServerAddresses / SearchDomains.
    static DSDictionary parse_resolver(const std::string& text);

  private:
    std::string state_path(const std::string& name) const;
    std::string resolver_file() const;
    bool write_resolver(const DSDictionary& value);
    std::map<std::string, DSDictionary> load_generic();
    bool save_generic(const std::map<std::string, DSDictionary>& all);

    DynamicStoreSettings settings_;
    std::mutex mutex_;
};

// The route-table views of the Linux store, readable on their own.
std::optional<DSDictionary> read_global_ipv4();
std::optional<DSDictionary> read_global_ipv6();

// The process-wide store: a LinuxDynamicStore with the default settings unless
// replaced. The caller of set_dynamic_store keeps ownership; nullptr restores
// the default.
DynamicStore& dynamic_store();
void set_dynamic_store(DynamicStore* store);

// Atomic file replacement; false with errno set on failure. The copy is
// written as <path>.zvtmp.<pid>.<random> and renamed over the path.
inline constexpr const char* kTemporaryInfix = ".zvtmp.";
// Removes, in the directory, the temporary copies of files whose names begin
// with prefix (empty: any) that were left by a writer no longer running.
void remove_stale_temporaries(const std::string& directory, const std::string& prefix);
bool write_file_atomic(const std::string& path, const std::string& data, unsigned mode = 0644);
bool read_file(const std::string& path, std::string& data);

}  // namespace zvproxy
