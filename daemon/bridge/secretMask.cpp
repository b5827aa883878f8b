/*
 * Binds the shared masking routines to one name rule, isSecretName, and one mask text, so that
 * documents and log lines are masked alike.
 */
#include "daemon/bridge/secretMask.h"

namespace zvproxy {

bool isSecretKey(const char* key, size_t length) {
    return isSecretName(key, length);
}

void maskSecrets(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    maskSecretMembers(value, allocator, isSecretName, kSecretMask);
}

std::string maskedDocument(const std::string& json) {
    rapidjson::Document doc;
    // Iterative parsing keeps deeply nested input from using up the thread's stack while it is
    // read.
    doc.Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
    if (doc.HasParseError()) {
        return maskSecretsInLine(json);
    }
    maskSecrets(doc, doc.GetAllocator());
    return jsonText(doc, true);
}

std::string maskSecretsInLine(const std::string& line) {
    return maskSecretsInText(line, isSecretName, kSecretMask);
}

}  // namespace zvproxy
