#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/tun/exception.h"
#include "platform/dynstore/dynamicStore.h"

namespace zvproxy {

// The dictionary under the key, or an empty one when the key is absent.
DSDictionary read_store_dict(DynamicStore& store, const std::string& key);

namespace CF {
// Text of a dictionary value that is a string; empty for anything else.
std::string to_text(const DSValue* value);
}  // namespace CF

std::string array_to_text(const std::vector<std::string>& array, char delim);
std::string describe_dict(const DSDictionary& d);

// One store key: a snapshot read once, a working copy, and the prior value of
// every entry it changes, kept inside the same dictionary under
// <client>Orig<entry> so that the revert reads them back from the store itself.
class DSDict {
  public:
    ZV_EXCEPTION_TYPE(dsdict_error, Exception);

    DSDict(DynamicStore& store, std::string client_name, std::string key);

    bool is_modified() const;
    void begin_modify();
    void reset_modified();
    // Writes the working copy when it differs from the snapshot. A working copy
    // left empty removes the key instead, so that a key that was absent before
    // the change is absent again rather than present and empty.
    bool write_to_store();
    bool remove_from_store();
    void save_prior(const std::string& key);
    void restore_prior();
    std::string to_string() const;

    static DynamicStore& store_create(const std::string& client_name);
    static bool signal_reconfiguration(const std::string& client_name);
    static std::string dict_get_text(const DSDictionary* dict, const std::string& name);

    void set(const std::string& name, DSValue value);
    static void dict_set_int(DSDictionary* dict, const std::string& name, int32_t value);
    static void dict_set_text(DSDictionary* dict, const std::string& name, const std::string& value);

    DynamicStore& store;
    const std::string client_name;
    const std::string key;
    DSDictionary snapshot;
    std::optional<DSDictionary> modified;
    // Why the last write or removal failed, as the store says it; empty after
    // one that landed or when nothing had to be written.
    std::string error;
};

}  // namespace zvproxy
