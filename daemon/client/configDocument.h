#pragma once

// Lookups shared by every check and reader of the start, divert and
// process-divert documents. Each of them parses the text for itself; a text
// that does not parse leaves a null root, so every lookup in it finds nothing.

#include <rapidjson/document.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zvproxy {
namespace config {

// Deeper documents are treated as unparsable: the JSON reader, the deep copy
// and the writer all recurse once per level, and the daemon runs as root.
constexpr int kMaxNestingDepth = 128;

// Parses the whole text (strict JSON, one root, a leading UTF-8 byte-order mark
// skipped). On any error, or when nesting is deeper than kMaxNestingDepth, the
// document is null.
void parseDocument(rapidjson::Document& doc, std::string_view text);

// The first member of that exact name (bytes and length compared), or nullptr
// when it is missing or when `parent` is missing or not an object.
const rapidjson::Value* member(const rapidjson::Value* parent, std::string_view name);

// member() along a dotted chain of names, e.g. path(root, {"client", "username"}).
const rapidjson::Value* path(const rapidjson::Value* root, std::initializer_list<std::string_view> names);

inline bool present(const rapidjson::Value* v) {
    return v != nullptr;
}
inline bool isObject(const rapidjson::Value* v) {
    return v != nullptr && v->IsObject();
}
inline bool isArray(const rapidjson::Value* v) {
    return v != nullptr && v->IsArray();
}
inline bool isText(const rapidjson::Value* v) {
    return v != nullptr && v->IsString();
}
inline bool isBool(const rapidjson::Value* v) {
    return v != nullptr && v->IsBool();
}
inline bool isTrue(const rapidjson::Value* v) {
    return v != nullptr && v->IsTrue();
}
// A number without fraction or exponent in 0..4294967295.
inline bool isUint(const rapidjson::Value* v) {
    return v != nullptr && v->IsUint();
}
// A number without fraction or exponent in -2147483648..2147483647.
inline bool isInt(const rapidjson::Value* v) {
    return v != nullptr && v->IsInt();
}
// An unsigned integer in 1..65535: what fits a port without truncation.
inline bool isPort(const rapidjson::Value* v) {
    return isUint(v) && v->GetUint() >= 1 && v->GetUint() <= 65535;
}

// Whole string with its length (embedded NULs kept); empty when not text.
std::string textOf(const rapidjson::Value* v);
inline bool hasNul(const rapidjson::Value& v) {
    return std::string_view(v.GetString(), v.GetStringLength()).find('\0') != std::string_view::npos;
}
// True when some string value at or below `v` holds a NUL character.
bool anyTextHasNul(const rapidjson::Value* v);

// Numeric IPv4 (127.0.0.0/8) or IPv6 (::1, ::ffff:127.x.y.z) loopback address.
bool isLoopbackAddress(std::string_view text);
// Dotted-quad IPv4 address.
bool isIpv4Text(std::string_view text);
// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$: safe as an interface name and as one command
// argument (it cannot start like an option, nor be "." or "..").
bool isSafeInterfaceName(std::string_view text);

}  // namespace config
}  // namespace zvproxy
