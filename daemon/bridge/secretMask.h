#pragma once

#include <rapidjson/document.h>

#include <string>

#include "daemon/common/secretMask.h"

namespace zvproxy {

// What stands in for a secret value wherever a document leaves the engine.
inline constexpr const char* kSecretMask = "******";

// The product's secret rule (isSecretName): password, credential, token,
// secret or key names.
bool isSecretKey(const char* key, size_t length);

// Replaces, in place, the value of every secret key at any depth (objects
// inside objects and inside arrays, and JSON carried as text in a string
// value) with the mask text.
void maskSecrets(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator);

// The masked, pretty-printed form of a JSON document text. Text that does not
// parse is returned masked line-wise (maskSecretsInLine).
std::string maskedDocument(const std::string& json);

// For free text such as log lines: every `"<secret key>" : <value>` in it has
// its value (a JSON string, number, literal, object or array) replaced by the
// mask, also inside quoted or backslash-escaped JSON.
std::string maskSecretsInLine(const std::string& line);

}  // namespace zvproxy
