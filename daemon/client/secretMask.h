#pragma once

#include <string>

namespace zvproxy {

// True for member names whose values are credentials: password, credential,
// token, secret or key, in any case, alone or as part of a longer name.
bool isSecretKey(const std::string& name);

// The JSON text with the value of every secret member (at any depth) replaced
// by "***". A text that is not JSON is not echoed at all: the result then
// only gives its length, so a malformed document cannot leak through a log.
std::string maskSecretsForLog(const std::string& text);

}  // namespace zvproxy

namespace zvproxy {

// What the log may say about a whole document: its size and its top-level
// member names, never its values.
std::string describeDocumentForLog(const std::string& text);

}  // namespace zvproxy
