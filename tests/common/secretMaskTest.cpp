// The one secret rule that every masker of the product uses, by table: which
// member names are secret, and how documents and free text are masked.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/common/secretMask.h"

namespace zvproxy {
namespace {

TEST(SecretName, ByTable) {
    struct Row {
        const char* name;
        bool secret;
    };
    // Case does not matter, and a plural s is accepted. The secret word has to end the name or one
    // of its parts: sessionTokenId matches because a capital starts the next part, keyword does
    // not because the word runs on. What stands before it is not checked, so monkey counts as
    // ending in key.
    const Row rows[] = {
        {"password", true},        {"Password", true},       {"PASSWORD", true},
        {"passwords", true},       {"passwd", true},         {"newPwd", true},
        {"user_password", true},   {"authToken", true},      {"token", true},
        {"tokens", true},          {"sessionTokenId", true}, {"Login-Credential", true},
        {"loginCredential", true}, {"credentials", true},    {"secret", true},
        {"cn2_secret", true},      {"Secret", true},         {"key", true},
        {"scrambleKey", true},     {"apikey", true},         {"APIKey", true},
        {"private.key", true},     {"keys", true},           {"username", false},
        {"keyword", false},        {"keywords", false},      {"tokenizer", false},
        {"passwordless", false},   {"note", false},          {"", false},
        {"mode", false},           {"server_addr", false},   {"secretary", false},
        {"monkey", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isSecretName(row.name, std::strlen(row.name)), row.secret) << row.name;
    }
}

// Parses, masks in place and writes the result back without added spaces, so the expected texts
// are compact. The replacement strings live in the document, which is why its own allocator is
// passed.
std::string masked(const char* text) {
    rapidjson::Document doc;
    doc.Parse(text);
    EXPECT_FALSE(doc.HasParseError()) << text;
    maskSecretMembers(doc, doc.GetAllocator(), isSecretName, "#");
    return jsonText(doc, false);
}

TEST(SecretMaskDocument, EverySecretAtAnyDepth) {
    struct Row {
        const char* in;
        const char* out;
    };
    // A secret member loses its whole value, so the object under "secret" is replaced without its
    // inner names showing. Numbers, null and booleans become the string too. A secret word that is
    // itself a value or an array element, as in the last two rows, changes nothing, and neither
    // does text that only looks like JSON.
    const Row rows[] = {
        {R"({"client":{"username":"u","password":"p"}})", R"({"client":{"username":"u","password":"#"}})"},
        {R"({"a":[{"authToken":"t"},[{"scrambleKey":7}]]})",
         R"({"a":[{"authToken":"#"},[{"scrambleKey":"#"}]]})"},
        {R"({"secret":{"inner":"x","list":[1]}})", R"({"secret":"#"})"},
        {R"({"token":null,"key":true})", R"({"token":"#","key":"#"})"},
        // A document carried as text is masked inside, and kept as it was
        // when it holds nothing secret.
        {R"({"message":"{\"type\":\"cn2\",\"password\":\"p\"}"})",
         R"({"message":"{\"type\":\"cn2\",\"password\":\"#\"}"})"},
        {R"({"message":"{ \"type\": \"cn2\" }"})", R"({"message":"{ \"type\": \"cn2\" }"})"},
        {R"({"list":["[{\"token\":\"t\"}]","plain"]})", R"({"list":["[{\"token\":\"#\"}]","plain"]})"},
        {R"({"note":"password","text":"{not json"})", R"({"note":"password","text":"{not json"})"},
        {R"(["password","key"])", R"(["password","key"])"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(masked(row.in), row.out) << row.in;
    }
}

TEST(SecretMaskDocument, DeepDocumentIsMaskedBelowTheDepthLimit) {
    // Far deeper than any document of the product: below the limit nothing is
    // left readable, and masking and writing it back stay within the stack.
    std::string deep;
    // Wraps the one secret member in 5000 objects, opened here and closed by the second loop.
    for (int i = 0; i < 5000; ++i) {
        deep += R"({"a":)";
    }
    deep += R"({"password":"p"})";
    for (int i = 0; i < 5000; ++i) {
        deep += "}";
    }
    rapidjson::Document doc;
    // The default parser of rapidjson recurses once per nesting level; the iterative flag keeps
    // its state in a heap buffer, so the parse itself cannot exhaust the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(deep.c_str(), deep.size());
    ASSERT_FALSE(doc.HasParseError());
    maskSecretMembers(doc, doc.GetAllocator(), isSecretName, "#");
    const std::string out = jsonText(doc, false);
    // With both quotes included the search finds the value and not the name, because "password"
    // has no quote after its p.
    EXPECT_EQ(out.find("\"p\""), std::string::npos);
    // Proves that something was masked; without it, output that was empty or cut short would also
    // pass the check above.
    EXPECT_NE(out.find("\"#\""), std::string::npos);
}

TEST(SecretMaskText, FreeTextByTable) {
    struct Row {
        const char* in;
        const char* out;
    };
    // A name counts only when a colon follows, so a quoted word in a sentence stays. The value is
    // read to its real end: the escaped quote in x\"y does not stop it, nor does the brace inside
    // the string of the nested object. A value that is never closed is masked up to the end of the
    // text, and the mask gets its closing quote.
    const Row rows[] = {
        {"no secrets here", "no secrets here"},
        {R"(the "password" word)", R"(the "password" word)"},
        {R"(start:{"password" : "x\"y", "a":1})", R"(start:{"password" : "#", "a":1})"},
        {R"({"token":123,"n":2})", R"({"token":"#","n":2})"},
        {R"({"Key":{"a":[1,"}"]},"n":2})", R"({"Key":"#","n":2})"},
        {R"({"secret":[1,2],"n":2})", R"({"secret":"#","n":2})"},
        {R"({"password":")", R"({"password":"#")"},
        {R"({"a":"x","password":"y"})", R"({"a":"x","password":"#"})"},
        {R"({"a":"password","b":":"})", R"({"a":"password","b":":"})"},
        // JSON written into a string of the line, and escaped JSON on its own.
        {R"(event:"{\"credential\":\"c\",\"n\":1}")", R"(event:"{\"credential\":\"#\",\"n\":1}")"},
        {R"(raw {\"authToken\":\"t\",\"n\":1})", R"(raw {\"authToken\":\"#\",\"n\":1})"},
        {R"(raw {\"passwd\":42})", R"(raw {\"passwd\":\"#\"})"},
        {R"(keeps "other" : "values")", R"(keeps "other" : "values")"},
    };
    for (const Row& row : rows) {
        // An unquoted value such as 123 is replaced by a quoted mask. In escaped JSON the quotes
        // of the mask carry the same backslash as those of the name, so the string around it still
        // ends where it did.
        EXPECT_EQ(maskSecretsInText(row.in, isSecretName, "#"), row.out) << row.in;
    }
}

}  // namespace
}  // namespace zvproxy
