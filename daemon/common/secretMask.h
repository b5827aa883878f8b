#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <functional>
#include <string>

namespace zvproxy {

// Decides from a member name (not NUL-terminated) whether its value is a secret.
using SecretNameTest = std::function<bool(const char* name, size_t length)>;

// Replaces, in place, the value of every member that isSecret picks, at any
// depth (objects inside objects and inside arrays), with the mask text. The
// value of a picked member is not searched further.
void maskSecretMembers(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator,
                       const SecretNameTest& isSecret, const char* mask);

// The JSON text of a value; pretty: indented.
std::string jsonText(const rapidjson::Value& value, bool pretty);

}  // namespace zvproxy
