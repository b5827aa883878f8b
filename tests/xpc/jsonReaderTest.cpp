/*
 * Checks the nesting limit in front of the JSON parser: jsonDepth counts open brackets in the raw
 * text, and parseJson refuses text deeper than 64 levels or malformed. One document and one error
 * string serve several parses, so a failure must leave the document null and a later good text
 * must still parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/xpc/jsonReader.h"

namespace zvproxy::xpc {
namespace {

TEST(JsonReader, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        size_t depth;
    };
    // An escaped quote keeps its string open, while the quote after an escaped backslash closes
    // it. Unmatched closers do not take the depth below zero, so "]]]][" gives 1.
    const Case cases[] = {
        {"1", 0},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}]})", 4},
        {R"(["[[[[", "{{{"])", 1},
        {R"(["\"[[[", "\\", [2]])", 2},
        {"]]]][", 1},
        {std::string(100, '[') + std::string(100, ']'), 65},  // counting stops above the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(jsonDepth(c.text, 64), c.depth);
    }
}

TEST(JsonReader, RefusesTooDeepAndInvalidText) {
    rapidjson::Document doc;
    std::string error;
    const std::string atLimit = std::string(64, '[') + std::string(64, ']');
    EXPECT_TRUE(parseJson(doc, atLimit, &error)) << error;
    EXPECT_TRUE(doc.IsArray());

    EXPECT_FALSE(parseJson(doc, "[" + atLimit + "]", &error));
    EXPECT_EQ(error, "JSON nested deeper than 64 levels");
    EXPECT_TRUE(doc.IsNull());

    // 300 KB of brackets: refused in one pass, nothing parsed.
    EXPECT_FALSE(parseJson(doc, std::string(300000, '['), &error));
    EXPECT_EQ(error, "JSON nested deeper than 64 levels");

    EXPECT_FALSE(parseJson(doc, R"({"id":1,)", &error));
    EXPECT_EQ(error.rfind("invalid JSON at byte ", 0), 0u) << error;
    EXPECT_TRUE(doc.IsNull());

    EXPECT_TRUE(parseJson(doc, R"({"id":1,"method":"getVersion:","args":[]})", &error));
    EXPECT_EQ(doc["id"].GetInt(), 1);
}

}  // namespace
}  // namespace zvproxy::xpc
