/*
 * Prepares texts for the log by parsing them and passing on only what may be shown. Masking
 * changes the parsed copy and prints it again, so a masked document may differ in layout from the
 * input; text that is not JSON goes through a text search instead.
 */
#include "daemon/client/secretMask.h"

#include <rapidjson/document.h>

#include "daemon/common/secretMask.h"

namespace zvproxy {

namespace {
constexpr const char* kLogMask = "***";

bool startsLikeDocument(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}
}  // namespace

bool isSecretKey(const std::string& name) {
    return isSecretName(name.data(), name.size());
}

std::string maskSecretsForLog(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    // A UTF-8 byte order mark, three bytes at the very start, is skipped because it is not JSON.
    size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    rapidjson::Document document;
    // The iterative parser keeps its state on the heap, so deep nesting does not use up the call
    // stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str() + skip, text.size() - skip);
    if (document.HasParseError()) {
        if (startsLikeDocument(text.substr(skip))) {
            return "<unparsable text of " + std::to_string(text.size()) + " bytes>";
        }
        return maskSecretsInText(text, isSecretName, kLogMask);
    }
    maskSecretMembers(document, document.GetAllocator(), isSecretName, kLogMask);
    return jsonText(document, false);
}

std::string describeDocumentForLog(const std::string& text) {
    std::string out = std::to_string(text.size()) + " bytes";
    size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str() + skip, text.size() - skip);
    if (document.HasParseError() || !document.IsObject()) {
        return out + ", not a JSON object";
    }
    out += ", keys:";
    for (const auto& member : document.GetObject()) {
        out += ' ';
        out.append(member.name.GetString(), member.name.GetStringLength());
    }
    return out;
}

}  // namespace zvproxy
