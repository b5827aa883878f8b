#pragma once

#include <string>

namespace zvproxy {

// The engine's form of the product's secret rule (isSecretName of
// daemon/common/secretMask.h): password, credential, token, secret or key
// names, at any depth.
bool isSecretKey(const std::string& name);

// The JSON text with the value of every secret member (at any depth, also in
// JSON carried as text) replaced by "***". Free text keeps its words, with the
// value of every `"<secret>": value` in it masked. A text that starts like a
// document but does not parse is not echoed at all: the result then only
// gives its length, so a malformed document cannot leak through a log.
std::string maskSecretsForLog(const std::string& text);

// What the log may say about a whole document: its size and its top-level
// member names, never its values.
std::string describeDocumentForLog(const std::string& text);

}  // namespace zvproxy
