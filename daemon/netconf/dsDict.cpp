/*
 * Edits the dictionary under one key of a dynamic store through a local copy. The constructor
 * reads the snapshot, the first change copies it into modified, and further changes gather there
 * until write_to_store sends the whole dictionary. save_prior and restore_prior keep the values a
 * client replaces inside the same dictionary under prefixed names, so a later object can put them
 * back.
 */
#include "daemon/netconf/dsDict.h"

#include "daemon/tun/tunLog.h"

namespace zvproxy {

DSDictionary read_store_dict(DynamicStore& store, const std::string& key) {
    // A missing key reads as an empty dictionary, so callers cannot tell the two apart.
    auto v = store.copy_value(key);
    return v ? *v : DSDictionary{};
}

std::string CF::to_text(const DSValue* value) {
    if (!value)
        return {};
    if (const auto* s = std::get_if<std::string>(value))
        return *s;
    return {};
}

std::string array_to_text(const std::vector<std::string>& array, char delim) {
    std::string out;
    for (size_t i = 0; i < array.size(); ++i) {
        if (i)
            out += delim;
        out += array[i];
    }
    return out;
}

std::string describe_dict(const DSDictionary& d) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : d) {
        out += first ? " " : "; ";
        first = false;
        out += k + " = ";
        if (const auto* s = std::get_if<std::string>(&v)) {
            out += *s;
        } else if (const auto* i = std::get_if<int32_t>(&v)) {
            out += std::to_string(*i);
        } else {
            out += "(" + array_to_text(std::get<std::vector<std::string>>(v), ',') + ")";
        }
    }
    // An empty dictionary gives {}, two entries give { a = 1; b = (x,y) }.
    out += first ? "}" : " }";
    return out;
}

// The snapshot is read with the member key, as k has been moved from; key must therefore be
// declared before snapshot.
DSDict::DSDict(DynamicStore& s, std::string client, std::string k)
    : store(s), client_name(std::move(client)), key(std::move(k)), snapshot(read_store_dict(s, key)) {}

bool DSDict::is_modified() const {
    // Compares contents, so a change that was undone again counts as none.
    return modified && *modified != snapshot;
}

void DSDict::begin_modify() {
    if (!modified)
        modified = snapshot;
}

void DSDict::reset_modified() {
    // An empty dictionary rather than an unset one: over a non-empty snapshot it is a change,
    // which write_to_store carries out as removal of the key.
    modified = DSDictionary{};
}

namespace {
std::string reason(const std::string& error) {
    return error.empty() ? std::string() : ": " + error;
}
}  // namespace

bool DSDict::write_to_store() {
    error.clear();
    // False here means nothing to write; error stays empty, which tells it from a refusal.
    if (!is_modified())
        return false;
    const bool remove = modified->empty();
    const bool ok = remove ? store.remove_value(key) : store.set_value(key, *modified);
    if (ok) {
        TUN_LOG_INFO("DSDict: " << (remove ? "removed " : "updated ") << key);
    } else {
        error = store.last_error();
        if (error.empty())
            error = "the store refused it";
        TUN_LOG_INFO("DSDict: ERROR " << (remove ? "removing " : "updating ") << key << reason(error));
    }
    return ok;
}

bool DSDict::remove_from_store() {
    // write_to_store does not clear modified, so an object that has written a change throws here
    // too.
    if (is_modified())
        throw dsdict_error("internal error: remove_from_store called on modified dict");
    error.clear();
    const bool ok = store.remove_value(key);
    if (!ok) {
        error = store.last_error();
        if (error.empty())
            error = "the store refused it";
    }
    TUN_LOG_INFO("DSDict: " << (ok ? "removed " : "ERROR removing ") << key << (ok ? "" : reason(error)));
    return ok;
}

void DSDict::save_prior(const std::string& k) {
    // For client "cli" and name "Port" the old value goes under "cliOrigPort", or "cliDeleteValue"
    // does if there was none. An entry already in the snapshot is kept, so saving again does not
    // replace the first original. Call this before set, as it erases the name.
    const std::string saved = client_name + "Orig" + k;
    if (!snapshot.count(saved)) {
        auto it = snapshot.find(k);
        const DSValue v = it != snapshot.end() ? it->second : DSValue(client_name + "DeleteValue");
        begin_modify();
        (*modified)[saved] = v;
    }
    begin_modify();
    modified->erase(k);
}

void DSDict::restore_prior() {
    const std::string prefix = client_name + "Orig";
    const std::string absent = client_name + "DeleteValue";
    // Walks the snapshot while changing modified, so the iteration stays valid; entries saved
    // since construction are not seen.
    for (const auto& [sk, v] : snapshot) {
        if (sk.size() <= prefix.size() || sk.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string k = sk.substr(prefix.size());
        begin_modify();
        const auto* s = std::get_if<std::string>(&v);
        if (s && *s == absent) {
            modified->erase(k);
        } else {
            (*modified)[k] = v;
        }
        // The saved entry goes too, so that a later save_prior records afresh.
        modified->erase(sk);
    }
}

std::string DSDict::to_string() const {
    std::string out = "*** DSDict " + key + "\n";
    out += "ORIG " + describe_dict(snapshot) + "\n";
    if (is_modified())
        out += "MODIFIED " + describe_dict(*modified) + "\n";
    return out;
}

DynamicStore& DSDict::store_create(const std::string&) {
    return dynamic_store();
}

bool DSDict::signal_reconfiguration(const std::string& client_name) {
    DynamicStore& s = store_create(client_name);
    TUN_LOG_INFO("DSDict: SCDynamicStoreNotifyValue Setup:/Network/Global/IPv4");
    // Notifying changes no value; watchers of the key are told as if it had changed.
    return s.notify_value("Setup:/Network/Global/IPv4");
}

std::string DSDict::dict_get_text(const DSDictionary* dict, const std::string& name) {
    if (!dict)
        return {};
    auto it = dict->find(name);
    return it == dict->end() ? std::string() : CF::to_text(&it->second);
}

void DSDict::set(const std::string& name, DSValue value) {
    // Copies the snapshot first, so setting one name keeps the other entries when the whole
    // dictionary is written.
    begin_modify();
    (*modified)[name] = std::move(value);
}

void DSDict::dict_set_int(DSDictionary* dict, const std::string& name, int32_t value) {
    if (dict)
        (*dict)[name] = value;
}

void DSDict::dict_set_text(DSDictionary* dict, const std::string& name, const std::string& value) {
    if (dict)
        (*dict)[name] = value;
}

}  // namespace zvproxy
