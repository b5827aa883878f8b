#include "daemon/common/secretMask.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace zvproxy {

void maskSecretMembers(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator,
                       const SecretNameTest& isSecret, const char* mask) {
    if (value.IsObject()) {
        for (auto& member : value.GetObject()) {
            if (member.name.IsString() && isSecret(member.name.GetString(), member.name.GetStringLength())) {
                member.value.SetString(mask, allocator);
            } else {
                maskSecretMembers(member.value, allocator, isSecret, mask);
            }
        }
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray()) {
            maskSecretMembers(item, allocator, isSecret, mask);
        }
    }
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
