/*
 * Talks to systemd-resolved over the system bus through libdbus: it tells whether the service runs
 * for this network namespace, changes a link's DNS settings and reads them back. Each operation
 * opens its own private connection, so no connection state carries over from one to the next.
 * Changes go through simple_call, where a lambda appends the arguments in the order the method's
 * signature fixes; reads go through get_property and walk iterators over the reply. Apart from
 * presence, which explains itself in its detail text, operations return a BusError, or an empty
 * optional on success.
 */
#include "platform/resolved/resolvedClient.h"

#include <arpa/inet.h>
#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/processWide.h"

namespace zvproxy {

namespace {

constexpr const char* kObject = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kNoMemory = "org.freedesktop.DBus.Error.NoMemory";

struct MessageUnref {
    // unique_ptr calls this just for a non-null pointer, so an empty Message can stand for
    // failure.
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Copies the name and text first, since dbus_error_free releases the strings they point to.
BusError take(DBusError& e) {
    BusError out{e.name ? e.name : "org.freedesktop.DBus.Error.Failed", e.message ? e.message : ""};
    dbus_error_free(&e);
    return out;
}

// For a reply that did arrive but holds another type than the caller expects.
BusError bad_reply(const char* what) {
    return BusError{"org.freedesktop.DBus.Error.InconsistentMessage",
                    std::string("unexpected reply to ") + what};
}

// One private connection to the system bus for a few calls, closed when it
// goes; the bus going away never ends the process.
class Bus {
  public:
    explicit Bus(int timeout_ms) : timeout_ms_(timeout_ms) {
        // A function-local static, so libdbus's locking is set up once, before the first
        // connection, whichever thread gets here first.
        static const bool threads = dbus_threads_init_default();
        (void)threads;
        DBusError e;
        dbus_error_init(&e);
        // Private rather than the connection libdbus shares within the process: closing it in the
        // destructor then cannot cut off another user.
        conn_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &e);
        if (conn_ == nullptr) {
            error_ = take(e);
            return;
        }
        // libdbus turns this on by default for bus connections.
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    }
    ~Bus() {
        if (conn_ != nullptr) {
            // A private connection has to be closed before its last reference goes; libdbus does
            // not close it on unref.
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::optional<BusError>& error() const { return error_; }

    // The reply to the call, or nothing with `error` set.
    Message call(Message m, std::optional<BusError>& error) {
        // A failed connection is remembered and reported by each later call, so callers such as
        // set_link need not check the constructor's outcome. conn_ is null then and must not reach
        // libdbus.
        if (error_) {
            error = error_;
            return nullptr;
        }
        if (!m) {
            error = BusError{kNoMemory, ""};
            return nullptr;
        }
        // Keeps the bus from launching the service just because it was asked; with no owner the
        // call fails instead.
        dbus_message_set_auto_start(m.get(), FALSE);
        DBusError e;
        dbus_error_init(&e);
        // Blocks until a reply, an error or the timeout. An error reply also comes back as null
        // with e filled in. The timeout applies to each call, so the three calls of set_link can
        // take up to three times as long.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m.get(), timeout_ms_, &e);
        if (reply == nullptr) {
            error = take(e);
            return nullptr;
        }
        return Message(reply);
    }

  private:
    int timeout_ms_;
    DBusConnection* conn_ = nullptr;
    std::optional<BusError> error_;
};

Message manager_call(const char* method) {
    return Message(dbus_message_new_method_call(ResolvedClient::kBusName, kObject, kManager, method));
}

// A call whose arguments are appended by `fill`, which answers false when it
// cannot; the reply is dropped.
template <typename Fill>
std::optional<BusError> simple_call(Bus& bus, const char* method, Fill fill) {
    Message m = manager_call(method);
    if (!m)
        return BusError{kNoMemory, ""};
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    std::optional<BusError> error;
    // A false without an error of its own is reported as out of memory, the usual reason for a
    // failed append; the address check in set_link sets its own error instead.
    if (!fill(it, error))
        return error ? error : BusError{kNoMemory, ""};
    // error stays empty unless the call failed, so returning it covers both outcomes.
    bus.call(std::move(m), error);
    return error;
}

bool append_index(DBusMessageIter& it, int ifindex) {
    // libdbus reads the value through a pointer as exactly 32 bits, hence the typed copy.
    const dbus_int32_t index = ifindex;
    return dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &index);
}

// A property of the manager, its variant opened in `value`.
Message get_property(Bus& bus, const char* name, DBusMessageIter& value, std::optional<BusError>& error) {
    Message m(dbus_message_new_method_call(ResolvedClient::kBusName, kObject, kProperties, "Get"));
    if (!m) {
        error = BusError{kNoMemory, ""};
        return nullptr;
    }
    const char* iface = kManager;
    // Get takes the interface first, then the property name; strings are passed as the address of
    // their pointer.
    if (!dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                                  DBUS_TYPE_INVALID)) {
        error = BusError{kNoMemory, ""};
        return nullptr;
    }
    Message reply = bus.call(std::move(m), error);
    if (!reply)
        return nullptr;
    DBusMessageIter it;
    if (!dbus_message_iter_init(reply.get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
        error = bad_reply(name);
        return nullptr;
    }
    // value points into the reply, so the caller must keep the returned Message for as long as it
    // reads value.
    dbus_message_iter_recurse(&it, &value);
    return reply;
}

// The next field of a struct into `out` when it has the type; steps past it.
template <typename T>
bool field(DBusMessageIter& entry, int type, T* out) {
    // A mismatch leaves both the iterator and out untouched. A string written to out still belongs
    // to the message and must be copied before that goes.
    if (dbus_message_iter_get_arg_type(&entry) != type)
        return false;
    dbus_message_iter_get_basic(&entry, out);
    dbus_message_iter_next(&entry);
    return true;
}

// Hands every struct of an array property of the manager to `each`, which
// answers false for one of another shape.
template <typename Each>
std::optional<BusError> each_struct(Bus& bus, const char* property, Each each) {
    std::optional<BusError> error;
    DBusMessageIter value, entries;
    // Stays in scope for the whole walk, because the iterators below read from it.
    Message reply = get_property(bus, property, value, error);
    if (!reply)
        return error;
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY)
        return bad_reply(property);
    dbus_message_iter_recurse(&value, &entries);
    // An empty array reports no element type, so the loop runs zero times and the result is
    // success.
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        if (!each(entry))
            return bad_reply(property);
    }
    return std::nullopt;
}

std::string address_text(int family, const unsigned char* bytes, int length) {
    // The length must agree with the family before inet_ntop reads the bytes. Other input, such as
    // IPv4 with 16 bytes, leaves the text empty, which links takes as a server to skip.
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && length == 4) || (family == AF_INET6 && length == 16))
        inet_ntop(family, bytes, text, sizeof text);
    return text;
}

// The process that owns the service's name, or 0 when the bus does not say.
pid_t owner_pid(Bus& bus) {
    // Goes to the bus itself, which knows the process behind a name. A failure of any kind becomes
    // 0, and presence then skips its namespace comparison.
    Message m(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionUnixProcessID"));
    const char* name = ResolvedClient::kBusName;
    if (!m || !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
        return 0;
    std::optional<BusError> error;
    Message reply = bus.call(std::move(m), error);
    dbus_uint32_t pid = 0;
    DBusError e;
    dbus_error_init(&e);
    if (!reply || !dbus_message_get_args(reply.get(), &e, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
        dbus_error_free(&e);
        return 0;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

// Reaches the bus, looks for an owner, then compares namespaces; each early return gives its
// reason in detail without setting running.
ResolvedClient::Presence SystemBusResolved::presence() {
    Presence p;
    Bus bus(timeout_ms_);
    if (bus.error()) {
        p.detail = "no system bus (" + bus.error()->text() + ")";
        return p;
    }
    Message m(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner"));
    const char* name = kBusName;
    std::optional<BusError> error;
    if (!m || !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        p.detail = "out of memory";
        return p;
    }
    Message reply = bus.call(std::move(m), error);
    dbus_bool_t owned = FALSE;
    if (!reply) {
        p.detail = error->text();
        return p;
    }
    DBusError e;
    dbus_error_init(&e);
    if (!dbus_message_get_args(reply.get(), &e, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID)) {
        p.detail = take(e).text();
        return p;
    }
    if (!owned) {
        p.detail = std::string(kBusName) + " has no owner on the system bus";
        return p;
    }
    // Device numbers are those of its own network namespace: a service in
    // another one (a test namespace reaching the host's bus) is not ours.
    if (const pid_t pid = owner_pid(bus); pid > 0) {
        struct stat theirs {
        }, mine{};
        const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
        // Inode and device together identify a namespace. If either stat fails, for instance
        // because the process has just ended, the comparison is dropped and the service counts as
        // present.
        if (::stat(ns.c_str(), &theirs) == 0 && ::stat("/proc/self/ns/net", &mine) == 0 &&
            (theirs.st_ino != mine.st_ino || theirs.st_dev != mine.st_dev)) {
            p.detail = std::string(kBusName) + " runs in another network namespace (pid " +
                       std::to_string(pid) + ")";
            return p;
        }
    }
    // Set before the mode is read, so a failed read of ResolvConfMode still reports a running
    // service, with the error in detail.
    p.running = true;
    DBusMessageIter value;
    Message mode = get_property(bus, "ResolvConfMode", value, error);
    if (!mode) {
        p.detail = error->text();
    } else if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&value, &text);
        p.resolv_conf_mode = text ? text : "";
    }
    return p;
}

// Sends the servers, then the domains, then the default-route flag over one connection, and stops
// at the first error. An empty list is still sent, as an empty array.
std::optional<BusError> SystemBusResolved::set_link(int ifindex, const LinkDns& dns) {
    Bus bus(timeout_ms_);
    auto error = simple_call(bus, "SetLinkDNS", [&](DBusMessageIter& it, std::optional<BusError>& bad) {
        DBusMessageIter servers;
        // The element signature is given up front, so an empty list has a type too: each server is
        // a struct of address family and raw address bytes.
        if (!append_index(it, ifindex) ||
            !dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(iay)", &servers))
            return false;
        for (const auto& s : dns.servers) {
            unsigned char bytes[16];
            dbus_int32_t family = AF_INET;
            int length = 4;
            // IPv4 is tried first: dotted text gives AF_INET with 4 bytes, IPv6 text gives
            // AF_INET6 with 16. Text that is neither ends set_link before anything is sent.
            if (inet_pton(AF_INET, s.c_str(), bytes) != 1) {
                family = AF_INET6;
                length = 16;
                if (inet_pton(AF_INET6, s.c_str(), bytes) != 1) {
                    bad = BusError{kInvalidArgs, "not an address: " + s};
                    dbus_message_iter_abandon_container(&it, &servers);
                    return false;
                }
            }
            DBusMessageIter entry, data;
            // libdbus wants the address of a pointer to the bytes, which the array itself cannot
            // provide.
            const unsigned char* p = bytes;
            // Containers close in the reverse of the order they were opened. A struct takes a null
            // signature, as its type follows from the fields appended.
            if (!dbus_message_iter_open_container(&servers, DBUS_TYPE_STRUCT, nullptr, &entry) ||
                !dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &family) ||
                !dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &data) ||
                !dbus_message_iter_append_fixed_array(&data, DBUS_TYPE_BYTE, &p, length) ||
                !dbus_message_iter_close_container(&entry, &data) ||
                !dbus_message_iter_close_container(&servers, &entry))
                return false;
        }
        return static_cast<bool>(dbus_message_iter_close_container(&it, &servers));
    });
    if (error)
        return error;
    error = simple_call(bus, "SetLinkDomains", [&](DBusMessageIter& it, std::optional<BusError>&) {
        DBusMessageIter domains;
        if (!append_index(it, ifindex) ||
            !dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(sb)", &domains))
            return false;
        for (const auto& [name, routing] : dns.domains) {
            DBusMessageIter entry;
            const char* text = name.c_str();
            // dbus_bool_t is 32 bits wide, so the address of a C++ bool would not do. TRUE marks a
            // domain that only routes queries and is not used for searching.
            const dbus_bool_t only = routing ? TRUE : FALSE;
            if (!dbus_message_iter_open_container(&domains, DBUS_TYPE_STRUCT, nullptr, &entry) ||
                !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &text) ||
                !dbus_message_iter_append_basic(&entry, DBUS_TYPE_BOOLEAN, &only) ||
                !dbus_message_iter_close_container(&domains, &entry))
                return false;
        }
        return static_cast<bool>(dbus_message_iter_close_container(&it, &domains));
    });
    if (error)
        return error;
    return simple_call(bus, "SetLinkDefaultRoute", [&](DBusMessageIter& it, std::optional<BusError>&) {
        const dbus_bool_t on = dns.default_route ? TRUE : FALSE;
        return append_index(it, ifindex) && dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &on);
    });
}

std::optional<BusError> SystemBusResolved::revert_link(int ifindex) {
    Bus bus(timeout_ms_);
    // Makes the service drop the link's settings, those of set_link included; the index is the
    // sole argument.
    return simple_call(bus, "RevertLink", [&](DBusMessageIter& it, std::optional<BusError>&) {
        return append_index(it, ifindex);
    });
}

std::optional<BusError> SystemBusResolved::flush_caches() {
    Bus bus(timeout_ms_);
    // The method takes no arguments, so fill succeeds without appending.
    return simple_call(bus, "FlushCaches", [](DBusMessageIter&, std::optional<BusError>&) { return true; });
}

std::optional<BusError> SystemBusResolved::links(std::map<int, LinkDns>& out) {
    // Cleared first, so after an error out holds just what this call had read, which may be
    // servers without domains.
    out.clear();
    Bus bus(timeout_ms_);
    auto error = each_struct(bus, "DNS", [&](DBusMessageIter& entry) {
        dbus_int32_t index = 0, family = 0;
        // The fields must be read in this order, as field moves the iterator on. The service uses
        // index 0 for system-wide servers, and those are kept under that key.
        if (!field(entry, DBUS_TYPE_INT32, &index) || !field(entry, DBUS_TYPE_INT32, &family) ||
            dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_ARRAY)
            return false;
        DBusMessageIter data;
        dbus_message_iter_recurse(&entry, &data);
        const unsigned char* bytes = nullptr;
        int length = 0;
        // An empty byte array reports no element type; bytes then stays null with length 0 and
        // address_text returns empty text.
        if (dbus_message_iter_get_arg_type(&data) == DBUS_TYPE_BYTE)
            dbus_message_iter_get_fixed_array(&data, &bytes, &length);
        const std::string text = address_text(family, bytes, length);
        if (!text.empty())
            out[index].servers.push_back(text);
        return true;
    });
    if (error)
        return error;
    // Adds to the same map, so a link with domains but no servers gets an entry here.
    return each_struct(bus, "Domains", [&](DBusMessageIter& entry) {
        dbus_int32_t index = 0;
        const char* name = nullptr;
        dbus_bool_t routing = FALSE;
        if (!field(entry, DBUS_TYPE_INT32, &index) || !field(entry, DBUS_TYPE_STRING, &name) ||
            !field(entry, DBUS_TYPE_BOOLEAN, &routing))
            return false;
        out[index].domains.emplace_back(name ? name : "", routing != FALSE);
        return true;
    });
}

using ProcessResolved = ProcessWide<ResolvedClient, SystemBusResolved>;

ResolvedClient& resolved_client() {
    // Looked up on each call, so a reference obtained earlier does not follow a later
    // set_resolved_client.
    return ProcessResolved::get();
}

void set_resolved_client(ResolvedClient* client) {
    ProcessResolved::replace(client);
}

}  // namespace zvproxy
