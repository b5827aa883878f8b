/*
 * Replaces secret values with a mask, along two paths that share one depth limit and leave the
 * choice of names to the caller's isSecret test. Parsed JSON goes through maskValue, which edits
 * the tree in place and parses, masks and rewrites a string that itself holds a document. Free
 * text goes through maskText, which scans from left to right and copies what it keeps, so the text
 * around a secret need not be valid JSON. isSecretName is a ready-made test that splits a name
 * into words and looks at their endings.
 */
#include "daemon/common/secretMask.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cctype>
#include <string_view>

namespace zvproxy {

namespace {

// Past this depth a value is masked whole: a hostile document must neither
// hide a secret nor run the masker (or the writer after it) out of stack.
constexpr int kMaxDepth = 128;

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Compares letter for letter, so the word must already be in lower case, as isSecretName builds
// it.
bool wordIsSecret(std::string_view word) {
    static constexpr std::array<std::string_view, 7> kWords = {"password", "passwd", "pwd", "credential",
                                                               "token",    "secret", "key"};
    for (std::string_view secret : kWords) {
        if (word.ends_with(secret)) {
            return true;
        }
        // The plural: "tokens" fails the plain test, then loses its last letter and "token"
        // matches.
        if (word.size() > secret.size() && word.back() == 's' &&
            word.substr(0, word.size() - 1).ends_with(secret)) {
            return true;
        }
    }
    return false;
}

// A cheap look at the first character after white space, so that ordinary strings are not handed
// to the parser. Empty and blank strings give false.
bool looksLikeDocument(const char* text, size_t length) {
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return i < length && (text[i] == '{' || text[i] == '[');
}

// True when anything was masked below value.
bool maskValue(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator,
               const SecretNameTest& isSecret, const char* mask, int depth) {
    // The root has depth 0, so a container at depth 128 is still walked and one at 129 is replaced
    // whole. Numbers, booleans and null stay, as they hold no names to test.
    if (depth > kMaxDepth) {
        if (value.IsObject() || value.IsArray() || value.IsString()) {
            value.SetString(mask, allocator);
            return true;
        }
        return false;
    }
    bool masked = false;
    if (value.IsObject()) {
        for (auto& member : value.GetObject()) {
            if (member.name.IsString() && isSecret(member.name.GetString(), member.name.GetStringLength())) {
                // Replaced whatever its type, so an object under a secret name becomes a plain
                // string. With the allocator, SetString copies the mask into the document.
                member.value.SetString(mask, allocator);
                masked = true;
            } else {
                // The call stands left of || so that it runs for every remaining member; the other
                // way round, the first masked member would stop the search.
                masked = maskValue(member.value, allocator, isSecret, mask, depth + 1) || masked;
            }
        }
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray()) {
            masked = maskValue(item, allocator, isSecret, mask, depth + 1) || masked;
        }
    } else if (value.IsString() && looksLikeDocument(value.GetString(), value.GetStringLength())) {
        // A document carried as text (an event message, a kept settings
        // text): its secrets are secrets too. Left as it was unless masked.
        rapidjson::Document inner;
        // The iterative parser keeps its state off the call stack, so deeply nested text reaches
        // the depth check in maskValue instead of exhausting the stack here.
        inner.Parse<rapidjson::kParseIterativeFlag>(value.GetString(), value.GetStringLength());
        // The depth goes on from the outer value, so documents carried inside documents share the
        // one limit. inner has its own allocator, which is why the result is copied into the outer
        // one.
        if (!inner.HasParseError() && maskValue(inner, inner.GetAllocator(), isSecret, mask, depth + 1)) {
            const std::string text = jsonText(inner, false);
            value.SetString(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
            masked = true;
        }
    }
    return masked;
}

// ---- free text -----------------------------------------------------------------

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpaces(const std::string& text, size_t at) {
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    return at;
}

// The index just past the string whose opening quote is at `at`; npos when
// it does not end.
size_t stringEnd(const std::string& text, size_t at) {
    size_t i = at + 1;
    while (i < text.size()) {
        // A backslash takes the next character with it, so \" does not end the string. One at the
        // very end steps past the text and the result is npos.
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string::npos;
}

// The index just past the value that starts at `at` (at most the end).
size_t valueEnd(const std::string& text, size_t at, bool escaped) {
    const size_t n = text.size();
    if (at >= n) {
        return n;
    }
    if (!escaped && text[at] == '"') {
        // A string cut off before its closing quote counts as running to the end, so the part of a
        // secret that is there is still covered.
        const size_t end = stringEnd(text, at);
        return end == std::string::npos ? n : end;
    }
    if (escaped && text.compare(at, 2, "\\\"") == 0) {
        size_t end = text.find("\\\"", at + 2);
        return end == std::string::npos ? n : end + 2;
    }
    if (text[at] == '{' || text[at] == '[') {
        // Braces and brackets share one counter: {"a":[1]} from index 0 counts 1, 2, 1, 0 and
        // gives 9. In unescaped text, quoted strings are skipped whole, so brackets inside them do
        // not count.
        int open = 0;
        size_t i = at;
        while (i < n) {
            const char c = text[i];
            if (!escaped && c == '"') {
                const size_t end = stringEnd(text, i);
                if (end == std::string::npos) {
                    return n;
                }
                i = end;
                continue;
            }
            if (c == '{' || c == '[') {
                ++open;
            } else if (c == '}' || c == ']') {
                if (--open == 0) {
                    return i + 1;
                }
            }
            ++i;
        }
        return n;
    }
    // A number or literal. The comma, bracket or space that ends it is not part of it and stays in
    // the output; in escaped text a backslash ends it too.
    size_t i = at;
    while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isSpace(text[i]) &&
           !(escaped && text[i] == '\\')) {
        ++i;
    }
    return i;
}

// Takes off one level of escaping, so that JSON written into a string can be scanned like any
// other text. A lone backslash at the end is kept.
std::string unescapeJson(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char c = raw[++i];
            switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                default:
                    // \" \\ \/ and the rest (\uXXXX stays as written).
                    if (c == 'u') {
                        out += '\\';
                    }
                    out += c;
                    break;
            }
        } else {
            out += raw[i];
        }
    }
    return out;
}

std::string escapeJson(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                // A \uXXXX kept as written by unescapeJson goes back unchanged.
                out += (i + 1 < text.size() && text[i + 1] == 'u') ? "\\" : "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

// Quoted text counts as a name only when a colon follows, with white space allowed between. Each
// round moves i forward by at least one character.
std::string maskText(const std::string& text, const SecretNameTest& isSecret, const char* mask, int depth) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const bool escapedQuote = text[i] == '\\' && i + 1 < n && text[i + 1] == '"';
        if (escapedQuote) {
            // JSON written into a JSON string and logged as it is: \"name\":
            const size_t nameStart = i + 2;
            const size_t nameEnd = text.find("\\\"", nameStart);
            if (nameEnd != std::string::npos) {
                const size_t colon = skipSpaces(text, nameEnd + 2);
                if (colon < n && text[colon] == ':' &&
                    isSecret(text.data() + nameStart, nameEnd - nameStart)) {
                    const size_t value = skipSpaces(text, colon + 1);
                    // Copies the name, colon and spacing as written. The mask then gets escaped
                    // quotes, since a bare one would end the string that encloses this JSON.
                    out.append(text, i, value - i);
                    out += "\\\"";
                    out += mask;
                    out += "\\\"";
                    i = valueEnd(text, value, true);
                    continue;
                }
            }
            // Only the escaped quote itself is copied, so the scan goes on through the rest of the
            // name and its value.
            out.append(text, i, 2);
            i += 2;
            continue;
        }
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t end = stringEnd(text, i);
        if (end == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        // end is just past the closing quote: for "abc" at i = 0 it is 5, and the view starts at 1
        // with length 3.
        const std::string_view raw(text.data() + i + 1, end - i - 2);
        const size_t colon = skipSpaces(text, end);
        if (colon < n && text[colon] == ':') {
            const std::string name = unescapeJson(raw);
            if (isSecret(name.data(), name.size())) {
                const size_t value = skipSpaces(text, colon + 1);
                // The mask is quoted whatever the value was: with the mask ***, "key": 42 becomes
                // "key": "***".
                out.append(text, i, value - i);
                out += '"';
                out += mask;
                out += '"';
                i = valueEnd(text, value, false);
                continue;
            }
            // Only the name is copied. The scan resumes at the colon, so members inside an object
            // value are tested in their turn.
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        // A string value: JSON written into it may hold secrets of its own.
        if (depth < kMaxDepth && raw.find("\\\"") != std::string_view::npos) {
            const std::string inner = unescapeJson(raw);
            const std::string masked = maskText(inner, isSecret, mask, depth + 1);
            // Rewritten only on a change, because unescaping and escaping again may spell the same
            // string differently. With the mask ***, "{\"pwd\":\"x\"}" is scanned as {"pwd":"x"}
            // and goes back as "{\"pwd\":\"***\"}".
            if (masked != inner) {
                out += '"';
                out += escapeJson(masked);
                out += '"';
                i = end;
                continue;
            }
        }
        out.append(text, i, end - i);
        i = end;
    }
    return out;
}

}  // namespace

bool isSecretName(const char* name, size_t length) {
    std::string word;
    char previous = 0;
    // Runs one step past the end with a NUL, which acts as a boundary, so the last word is tested
    // too.
    for (size_t i = 0; i <= length; ++i) {
        const char c = i < length ? name[i] : '\0';
        const bool letterOrDigit = isLower(c) || isUpper(c) || isDigit(c);
        // In "authToken" the T follows a lower-case letter, so "auth" is tested and a new word
        // begins. A run of capitals does not break: "APIKey" is the single word "apikey", which
        // still ends with "key".
        const bool boundary = !letterOrDigit || (isUpper(c) && (isLower(previous) || isDigit(previous)));
        if (boundary && !word.empty()) {
            if (wordIsSecret(word)) {
                return true;
            }
            word.clear();
        }
        // Added after the test because a capital at a boundary opens the next word; separators are
        // dropped.
        if (letterOrDigit) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        previous = c;
    }
    return false;
}

void maskSecretMembers(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator,
                       const SecretNameTest& isSecret, const char* mask) {
    maskValue(value, allocator, isSecret, mask, 0);
}

std::string maskSecretsInText(const std::string& text, const SecretNameTest& isSecret, const char* mask) {
    return maskText(text, isSecret, mask, 0);
}

std::string jsonText(const rapidjson::Value& value, bool pretty) {
    rapidjson::StringBuffer buffer;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        value.Accept(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace zvproxy
