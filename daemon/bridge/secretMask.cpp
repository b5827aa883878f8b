#include "daemon/bridge/secretMask.h"

#include <cstring>

namespace zvproxy {

namespace {
constexpr const char* kSecretKeys[] = {"password"};
}

bool isSecretKey(const char* key, size_t length) {
    for (const char* secret : kSecretKeys) {
        if (length == strlen(secret) && memcmp(key, secret, length) == 0) {
            return true;
        }
    }
    return false;
}

void maskSecrets(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    maskSecretMembers(value, allocator, isSecretKey, kSecretMask);
}

std::string maskedDocument(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError()) {
        return maskSecretsInLine(json);
    }
    maskSecrets(doc, doc.GetAllocator());
    return jsonText(doc, true);
}

std::string maskSecretsInLine(const std::string& line) {
    std::string out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t found = std::string::npos;
        size_t keyLength = 0;
        for (const char* secret : kSecretKeys) {
            std::string quoted = std::string("\"") + secret + "\"";
            size_t at = line.find(quoted, pos);
            if (at < found) {
                found = at;
                keyLength = quoted.size();
            }
        }
        if (found == std::string::npos) {
            out.append(line, pos, std::string::npos);
            break;
        }
        size_t cursor = found + keyLength;
        size_t look = cursor;
        while (look < line.size() && (line[look] == ' ' || line[look] == '\t')) {
            ++look;
        }
        if (look >= line.size() || line[look] != ':') {
            out.append(line, pos, cursor - pos);
            pos = cursor;
            continue;
        }
        ++look;
        while (look < line.size() && (line[look] == ' ' || line[look] == '\t' || line[look] == '\n')) {
            ++look;
        }
        size_t end = look;
        if (end < line.size() && line[end] == '"') {
            ++end;
            while (end < line.size() && line[end] != '"') {
                end += (line[end] == '\\' && end + 1 < line.size()) ? 2 : 1;
            }
            end = end < line.size() ? end + 1 : end;
        } else {
            while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']' &&
                   line[end] != '\n' && line[end] != ' ') {
                ++end;
            }
        }
        out.append(line, pos, look - pos);
        out += "\"";
        out += kSecretMask;
        out += "\"";
        pos = end;
    }
    return out;
}

}  // namespace zvproxy
