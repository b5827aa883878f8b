/*
 * Text and JSON helpers for divert documents: strict IPv4 parsing, splitting and trimming, prefix
 * masks and typed member lookup. parseDivertDocument always leaves an object behind, and the json
 * lookups return null for anything missing or of the wrong type, so callers can nest them and test
 * once at the end. Returned pointers refer into the document and are valid only while it lives
 * unchanged.
 */
#include "daemon/divert/divertText.h"

#include <rapidjson/error/en.h>

namespace zvproxy {

// Accepts exactly four decimal parts with nothing before, between or after them, and writes out
// only on success. Leading zeros are read as decimal, so "010" is 10.
bool tryParseIpv4(std::string_view text, uint32_t& out) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return false;
        }
        uint32_t part = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            // Testing after each digit stops "256" by value and "0001" by length, long before part
            // could overflow.
            if (++digits > 3 || part > 255) {
                return false;
            }
            ++i;
        }
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return false;
    }
    out = value;
    return true;
}

uint32_t parseIpv4(std::string_view text) {
    uint32_t value = 0;
    if (!tryParseIpv4(text, value)) {
        // The quoted input is cut to 64 characters to bound the message length.
        throw Ipv4Error("not a dotted IPv4 address: '" + std::string(text.substr(0, 64)) + "'");
    }
    return value;
}

std::string trimText(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// Pieces are trimmed and empty ones dropped, so "a, ,b," split at a comma gives just "a" and "b".
std::vector<std::string> splitText(std::string_view text, char sep) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            at = text.size();
        }
        std::string piece = trimText(text.substr(start, at - start));
        if (!piece.empty()) {
            pieces.push_back(std::move(piece));
        }
        start = at + 1;
    }
    return pieces;
}

// Changes only A to Z, independent of the locale; other bytes, such as UTF-8 sequences, pass
// through.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

uint32_t prefixMask(uint32_t n) {
    if (n > 32) {
        throw Ipv4Error("prefix length " + std::to_string(n) + " is above 32");
    }
    // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. Length 24 shifts
    // by 8 and gives 0xFFFFFF00.
    return n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
}

int maskPrefixLength(uint32_t mask) {
    // Adding 1 to a single run of low ones clears it: 0xFFFFFF00 inverts to 0xFF, and 0xFF & 0x100
    // is 0. For 0xFF00FF00 the inverse 0x00FF00FF leaves 0x00FF0000, so the result is -1.
    uint32_t inverted = ~mask;
    // Contiguous when the zero bits form one run at the bottom.
    if ((inverted & (inverted + 1)) != 0) {
        return -1;
    }
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) != 0) {
        ++n;
    }
    return n;
}

void parseDivertDocument(const std::string& text, rapidjson::Document& doc) {
    std::string_view view(text);
    if (view.size() >= 3 && static_cast<unsigned char>(view[0]) == 0xEF &&
        static_cast<unsigned char>(view[1]) == 0xBB && static_cast<unsigned char>(view[2]) == 0xBF) {
        view.remove_prefix(3);
    }
    doc.Parse(view.data(), view.size());
    // Parse errors and other top-level types become an empty object, so callers may search members
    // without checking, but cannot tell broken text from an empty document.
    if (doc.HasParseError() || !doc.IsObject()) {
        doc.SetObject();
    }
}

const rapidjson::Value* jsonMember(const rapidjson::Value* object, const char* name) {
    if (object == nullptr || !object->IsObject()) {
        return nullptr;
    }
    auto it = object->FindMember(name);
    return it == object->MemberEnd() ? nullptr : &it->value;
}

const rapidjson::Value* jsonObject(const rapidjson::Value* object, const char* name) {
    const rapidjson::Value* v = jsonMember(object, name);
    return v != nullptr && v->IsObject() ? v : nullptr;
}

const rapidjson::Value* jsonArray(const rapidjson::Value* object, const char* name) {
    const rapidjson::Value* v = jsonMember(object, name);
    return v != nullptr && v->IsArray() ? v : nullptr;
}

const rapidjson::Value* jsonString(const rapidjson::Value* object, const char* name) {
    const rapidjson::Value* v = jsonMember(object, name);
    return v != nullptr && v->IsString() ? v : nullptr;
}

// Negative numbers, fractions, quoted numbers and values above 32 bits are refused, and out then
// keeps its earlier value.
bool jsonUnsigned(const rapidjson::Value* value, uint32_t& out) {
    if (value == nullptr || !value->IsUint()) {
        return false;
    }
    out = value->GetUint();
    return true;
}

std::string jsonText(const rapidjson::Value& value) {
    if (!value.IsString()) {
        return {};
    }
    std::string_view view(value.GetString(), value.GetStringLength());
    // Cuts at the first embedded NUL, so the result matches what C string functions would see.
    size_t nul = view.find('\0');
    return std::string(nul == std::string_view::npos ? view : view.substr(0, nul));
}

// A "domain_name" object rules the newer layout out even if "apiVersion" is present.
bool isNewerDivertLayout(const rapidjson::Value& root) {
    const rapidjson::Value* divert = jsonObject(&root, "divert");
    if (divert == nullptr || jsonObject(divert, "domain_name") != nullptr) {
        return false;
    }
    return jsonString(divert, "apiVersion") != nullptr;
}

// Lists top-level member names and operation types, each cut to 32 bytes, but no other values.
// {"operations":[{"type":"dup"}]} gives "{operations} types:[dup] (31 bytes)".
std::string describeDocument(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    std::string out = "{";
    bool first = true;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!first) {
            out += ",";
        }
        first = false;
        out += std::string(it->name.GetString(), std::min<size_t>(it->name.GetStringLength(), 32));
    }
    out += "}";
    if (const rapidjson::Value* ops = jsonArray(&doc, "operations")) {
        out += " types:[";
        bool firstType = true;
        for (const auto& element : ops->GetArray()) {
            const rapidjson::Value* type = jsonString(&element, "type");
            if (!firstType) {
                out += ",";
            }
            firstType = false;
            out += type != nullptr ? jsonText(*type).substr(0, 32) : std::string("?");
        }
        out += "]";
    }
    out += " (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace zvproxy
