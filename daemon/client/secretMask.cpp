#include "daemon/client/secretMask.h"

#include <rapidjson/document.h>

#include "daemon/common/secretMask.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zvproxy {

bool isSecretKey(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::array<const char*, 6> kWords = {"password", "passwd", "credential",
                                                      "token",    "secret", "key"};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](const char* word) { return lower.find(word) != std::string::npos; });
}

std::string maskSecretsForLog(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    rapidjson::Document document;
    document.Parse(text.c_str() + skip, text.size() - skip);
    if (document.HasParseError()) {
        // Plain texts without structure (most event messages) are harmless
        // unless they look like they carry a credential.
        if (text.front() != '{' && text.front() != '[' && !isSecretKey(text)) {
            return text;
        }
        return "<unparsable text of " + std::to_string(text.size()) + " bytes>";
    }
    maskSecretMembers(
        document, document.GetAllocator(),
        [](const char* name, size_t length) { return isSecretKey(std::string(name, length)); }, "***");
    return jsonText(document, false);
}

}  // namespace zvproxy

namespace zvproxy {

std::string describeDocumentForLog(const std::string& text) {
    std::string out = std::to_string(text.size()) + " bytes";
    size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    rapidjson::Document document;
    document.Parse(text.c_str() + skip, text.size() - skip);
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
