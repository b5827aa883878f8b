/*
 * Guards the JSON parser against deeply nested input: parseJson has jsonDepth scan the raw text
 * first, and only a text within the limit reaches RapidJSON.
 */
#include "platform/xpc/jsonReader.h"

#include <rapidjson/error/en.h>

namespace zvproxy::xpc {

// Tracks strings and brackets without checking the grammar; [[1],{}] gives 2. With a limit of 64
// it returns 65 at the 65th open level and leaves the rest unread.
size_t jsonDepth(std::string_view text, size_t limit) {
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and expose its brackets to the count.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) {
                        return deepest;
                    }
                }
                break;
            case ']':
            case '}':
                // An unbalanced closer is the parser's to refuse.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return deepest;
}

bool parseJson(rapidjson::Document& doc, std::string_view text, std::string* error, size_t maxDepth) {
    doc.SetNull();
    if (jsonDepth(text, maxDepth) > maxDepth) {
        if (error != nullptr) {
            *error = "JSON nested deeper than " + std::to_string(maxDepth) + " levels";
        }
        return false;
    }
    // The length is passed because a string_view need not end in a zero byte.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError()) {
        if (error != nullptr) {
            *error = "invalid JSON at byte " + std::to_string(doc.GetErrorOffset()) + ": " +
                     rapidjson::GetParseError_En(doc.GetParseError());
        }
        doc.SetNull();
        return false;
    }
    return true;
}

}  // namespace zvproxy::xpc
