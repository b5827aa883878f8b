/*
 * Pins the string helpers with tables of inputs and expected outputs, plus a distinctness check on
 * random draws.
 */
#include "daemon/common/stringHelpers.h"

#include <gtest/gtest.h>

#include <set>

namespace zvproxy {
namespace {

TEST(StringHelpersTest, DottedAddress) {
    // The highest byte becomes the first number: 0x0A000102 reads as 10.0.1.2.
    const std::pair<uint32_t, const char*> table[] = {{0, "0.0.0.0"},
                                                      {0xFFFFFFFFu, "255.255.255.255"},
                                                      {0x7F000001u, "127.0.0.1"},
                                                      {0x0A000102u, "10.0.1.2"}};
    for (const auto& [address, text] : table) {
        EXPECT_EQ(ipToDottedString(address), text);
    }
}

TEST(StringHelpersTest, LowerCaseChangesArgumentAndReturnsCopy) {
    const std::pair<std::string, std::string> table[] = {
        {"ABC-Def", "abc-def"}, {"", ""}, {"Game.EXE", "game.exe"}, {"\xC3\x89Z@[`{", "\xC3\x89z@[`{"}};
    // The last row shows that only A to Z change: the neighbours @ and [ and the two non-ASCII
    // bytes stay as they are.
    for (const auto& [in, out] : table) {
        std::string text = in;
        std::string copy = toLowerCase(text);
        EXPECT_EQ(copy, out);
        EXPECT_EQ(text, out);
    }
}

TEST(StringHelpersTest, RandomIntDrawsFreshSeeds) {
    // The set drops repeats, so its size counts distinct draws; one repeat in sixteen still
    // passes.
    std::set<int32_t> seen;
    for (int i = 0; i < 16; ++i) {
        seen.insert(randomInt());
    }
    // Sixteen draws of a fresh 32-bit seed collide with negligible probability.
    EXPECT_GT(seen.size(), 14u);
}

}  // namespace
}  // namespace zvproxy
