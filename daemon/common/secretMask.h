#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <functional>
#include <string>

namespace zvproxy {

// Decides from a member name (not NUL-terminated) whether its value is a secret.
using SecretNameTest = std::function<bool(const char* name, size_t length)>;

// The one rule of this product for what a secret is: a member name made of
// words (split at '_', '-', '.', spaces and lower-to-upper case changes) of
// which one is, or ends with, password, passwd, pwd, credential, token,
// secret or key (singular or plural), in any letter case. "scrambleKey",
// "authToken", "Login-Credential", "PASSWORD" and "apikey" are secret;
// "keyword", "tokenizer" and "passwordless" are not.
bool isSecretName(const char* name, size_t length);

// Replaces, in place, the value of every member that isSecret picks, at any
// depth (objects inside objects and inside arrays, and JSON documents carried
// as text inside string values), with the mask text. The value of a picked
// member is not searched further. Anything nested deeper than the masker
// follows is masked whole rather than left unread.
void maskSecretMembers(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator,
                       const SecretNameTest& isSecret, const char* mask);

// For free text such as a log line: the value (a JSON string, number,
// literal, object or array) of every `"<secret name>" : value` in it becomes
// "<mask>", also inside quoted strings that carry JSON of their own and in
// backslash-escaped JSON (\"password\":\"...\"). Everything else is kept byte
// for byte.
std::string maskSecretsInText(const std::string& text, const SecretNameTest& isSecret, const char* mask);

// The JSON text of a value; pretty: indented.
std::string jsonText(const rapidjson::Value& value, bool pretty);

}  // namespace zvproxy
