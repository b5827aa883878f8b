/*
 * Turns JSON text into a document whose values can be looked up without a separate error check.
 * Text that is nested too deeply or does not parse becomes a null root; a lookup by name in it
 * gives nullptr, which the type tests and readers accept in turn, so a failure travels down the
 * chain as a missing value. The address and interface-name tests stand apart and judge only the
 * text they are given.
 */
#include "daemon/client/configDocument.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

namespace zvproxy {
namespace config {

namespace {

// Bracket depth of the raw text outside strings; stops counting once over the
// limit. Works on bytes, so it needs no valid JSON.
bool nestingWithinLimit(std::string_view text) {
    // A stray closer can take the count below zero, but this hides nothing: strict parsing fails
    // at that same closer, before it reads any bracket after it.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // An escape covers exactly one character. In "a\"[" the backslash keeps the second
            // quote from closing the string, so the bracket stays uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNestingDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

void parseDocument(rapidjson::Document& doc, std::string_view text) {
    // The casts matter where char is signed: there the byte 0xEF reads as -17 and would never
    // equal 239.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        text.remove_prefix(3);
    }
    if (!nestingWithinLimit(text)) {
        doc.SetNull();
        return;
    }
    doc.Parse(text.data(), text.size());
    // RapidJSON keeps a document's earlier value when a parse fails, so a reused document would
    // otherwise answer lookups from the previous text.
    if (doc.HasParseError()) {
        doc.SetNull();
    }
}

const rapidjson::Value* member(const rapidjson::Value* parent, std::string_view name) {
    if (parent == nullptr || !parent->IsObject()) {
        return nullptr;
    }
    for (auto it = parent->MemberBegin(); it != parent->MemberEnd(); ++it) {
        const auto& key = it->name;
        if (key.GetStringLength() == name.size() &&
            std::string_view(key.GetString(), key.GetStringLength()) == name) {
            return &it->value;
        }
    }
    return nullptr;
}

const rapidjson::Value* path(const rapidjson::Value* root, std::initializer_list<std::string_view> names) {
    const rapidjson::Value* v = root;
    for (auto name : names) {
        v = member(v, name);
        if (v == nullptr) {
            return nullptr;
        }
    }
    return v;
}

std::string textOf(const rapidjson::Value* v) {
    if (!isText(v)) {
        return {};
    }
    return std::string(v->GetString(), v->GetStringLength());
}

bool anyTextHasNul(const rapidjson::Value* v) {
    if (v == nullptr) {
        return false;
    }
    // Explicit stack: the depth is bounded by parseDocument, but no recursion is
    // needed here at all.
    std::vector<const rapidjson::Value*> pending{v};
    while (!pending.empty()) {
        const rapidjson::Value* cur = pending.back();
        pending.pop_back();
        // Only values are tested. Member names are never pushed, so a NUL inside a name does not
        // count.
        if (cur->IsString()) {
            if (hasNul(*cur)) {
                return true;
            }
        } else if (cur->IsArray()) {
            for (const auto& e : cur->GetArray()) {
                pending.push_back(&e);
            }
        } else if (cur->IsObject()) {
            for (auto it = cur->MemberBegin(); it != cur->MemberEnd(); ++it) {
                pending.push_back(&it->value);
            }
        }
    }
    return false;
}

bool isIpv4Text(std::string_view text) {
    if (text.empty() || text.size() > 15) {
        return false;
    }
    std::string s(text);
    in_addr addr{};
    return inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

bool isLoopbackAddress(std::string_view text) {
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
        return false;
    }
    std::string s(text);
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool isSafeInterfaceName(std::string_view text) {
    if (text.empty() || text.size() > 15) {
        return false;
    }
    auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(text.front())) {
        return false;
    }
    for (char c : text) {
        if (!alnum(c) && c != '_' && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace config
}  // namespace zvproxy
