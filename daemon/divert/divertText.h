#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zvproxy {

// A malformed IPv4 text in a rule or operation. The message starts with
// "ipv4_exception: " like the other address errors of the engine.
class Ipv4Error : public std::runtime_error {
  public:
    explicit Ipv4Error(const std::string& detail) : std::runtime_error("ipv4_exception: " + detail) {}
};

// Strict dotted quad "a.b.c.d" (decimal, 0..255 each) to a host-order value.
uint32_t parseIpv4(std::string_view text);
// Same, without throwing.
bool tryParseIpv4(std::string_view text, uint32_t& out);
// Splits at every sep; pieces trimmed of spaces and tabs, empty pieces dropped.
std::vector<std::string> splitText(std::string_view text, char sep);
std::string trimText(std::string_view text);
std::string lowerAscii(std::string_view text);
// Host-order mask with n leading one bits; throws Ipv4Error above 32.
uint32_t prefixMask(uint32_t n);
// Length of the leading run of one bits when mask is contiguous, else -1.
int maskPrefixLength(uint32_t mask);

// Parses a document the way every divert reader does: a leading UTF-8
// byte-order mark is skipped and text that is not JSON reads as an empty object.
void parseDivertDocument(const std::string& text, rapidjson::Document& doc);

// Member lookups that treat a missing level or a non-object as absent.
const rapidjson::Value* jsonMember(const rapidjson::Value* object, const char* name);
const rapidjson::Value* jsonObject(const rapidjson::Value* object, const char* name);
const rapidjson::Value* jsonArray(const rapidjson::Value* object, const char* name);
const rapidjson::Value* jsonString(const rapidjson::Value* object, const char* name);
// A JSON integer from 0 to 4294967295.
bool jsonUnsigned(const rapidjson::Value* value, uint32_t& out);
// The text of a string value up to its first NUL.
std::string jsonText(const rapidjson::Value& value);

// The newer layout (dns/routing) is used when divert.apiVersion is a string
// and divert.domain_name is not an object; the document check picks the
// older layout whenever domain_name is an object, and so does the loader.
bool isNewerDivertLayout(const rapidjson::Value& root);

// A short description of a JSON document for the log: the member names at
// the root and, for operations documents, the element types. Never the
// values, so credentials and rule contents stay out of the log.
std::string describeDocument(const std::string& text);

}  // namespace zvproxy
