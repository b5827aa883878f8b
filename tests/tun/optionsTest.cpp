/*
 * Turns option text into lists of terms and back-checks the rules on it: how text splits, how
 * options are found by name, how much data is accepted and how terms are read as numbers or
 * strings. Parsing goes through OptionList::parse_text, and single options are built directly as
 * term lists whose term 0 is the name. Failures are compared by their message text, so a changed
 * wording breaks these tests. The last test builds option text from separate fields and parses it
 * again.
 */
#include <gtest/gtest.h>

#include "daemon/tun/optionText.h"
#include "daemon/tun/options.h"

using namespace zvproxy;

namespace {
// Gives the message of a thrown std::exception, or a fixed text when nothing is thrown, so a
// missing exception fails the comparison with an expected message. Other thrown types pass
// through.
std::string err_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}
using Terms = std::vector<std::vector<std::string>>;
// Copies the list into plain nested vectors so that whole results compare with ==, empty terms
// included.
Terms terms_of(const OptionList& l) {
    Terms t;
    for (size_t i = 0; i < l.size(); ++i) {
        std::vector<std::string> o;
        for (size_t j = 0; j < l[i].size(); ++j)
            o.push_back(l[i][j]);
        t.push_back(o);
    }
    return t;
}
}  // namespace

TEST(OptionText, GrammarTable) {
    // A comma outside quotes ends an option, and options without terms are dropped. A backslash
    // keeps a quote literal but protects neither a comma nor a space: x a\,b becomes {x, a} and
    // {b}. A quoted empty string stays as a term.
    struct Case {
        std::string text;
        Terms expected;
    } cases[] = {
        {"", {}},
        {" , ,\t,", {}},
        {"a,b,", {{"a"}, {"b"}}},
        {"route 10.0.0.0 255.0.0.0", {{"route", "10.0.0.0", "255.0.0.0"}}},
        {"x \"a,b\" c", {{"x", "a,b", "c"}}},
        {"x a\\,b", {{"x", "a"}, {"b"}}},
        {"x \"\" y", {{"x", "", "y"}}},
        {"x a\\\"b", {{"x", "a\"b"}}},
        {"x a\\ b", {{"x", "a", "b"}}},
        {"x \"a b\"", {{"x", "a b"}}},
        {"x\nline\r\nnext", {{"x", "line", "next"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terms_of(OptionList::parse_text(c.text)), c.expected) << c.text;
}

TEST(OptionText, IndexAndLookup) {
    const auto l = OptionList::parse_text("route a,Route b,route c,dev x");
    const auto* r = l.lookup("route");
    ASSERT_NE(r, nullptr);
    // Positions in list order: "route" stands at 0 and 2, while "Route" at 1 has its own entry
    // because names are case-sensitive.
    EXPECT_EQ(*r, (OptionList::IndexList{0, 2}));
    EXPECT_EQ(l.lookup("nope"), nullptr);
    EXPECT_EQ(l.lookup("Route")->size(), 1u);
    EXPECT_EQ(l.get_last("route")->term(1), "c");
    OptionList copy = l;
    copy.append(Option{"route", "d"});
    // An option without terms is not added, so the copy ends at 4 + 1 = 5.
    copy.append(Option{});
    EXPECT_EQ(copy.lookup("route")->size(), 3u);
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(l.size(), 4u);
}

TEST(OptionText, Budget) {
    EXPECT_EQ(err_of([] { OptionList::parse_text(std::string(262144, 'a')); }),
              "option_error: server-pushed options data too large");
    // "a " and k more bytes: 2 + k + 16 (chunk) + 2 * 16 (terms) + 64 (option).
    const size_t fits = 262144 - 2 - 16 - 32 - 64 - 1;
    // With fits = 262029 the cost is 262031 + 16 + 32 + 64 = 262143. One more byte makes 262144,
    // which is already refused.
    EXPECT_NO_THROW(OptionList::parse_text("a " + std::string(fits, 'a')));
    EXPECT_EQ(err_of([&] { OptionList::parse_text("a " + std::string(fits + 1, 'a')); }),
              "option_error: server-pushed options data too large");
    // The 64-character limit is on the name: the test above passes a far longer second term. The
    // error quotes the first 32 characters.
    EXPECT_NO_THROW(OptionList::parse_text(std::string(64, 'd')));
    EXPECT_EQ(err_of([] { OptionList::parse_text(std::string(65, 'd')); }),
              "option_error: option '" + std::string(32, 'd') + "...' is too long");
}

TEST(OptionText, Accessors) {
    const Option o{"opt", "0x1F", "-5", "12a", "0X1F", "0x"};
    EXPECT_EQ(o.arg_int(1), 31);
    EXPECT_EQ(o.arg_int(2), -5);
    EXPECT_EQ(err_of([&] { o.arg_int(3); }), "option_error: option 'opt'[3] must be a number");
    EXPECT_EQ(err_of([&] { o.arg_int(4); }), "option_error: option 'opt'[4] must be a number");
    EXPECT_EQ(err_of([&] { o.arg_int(5); }), "option_error: option 'opt'[5] expecting a hex number");
    const Option r{"route", "a", "b"};
    // Term 3 is absent, so the default comes back, although -1 lies outside the range given for
    // real values.
    EXPECT_EQ((r.arg_int(3, -1, 0, 1000000)), -1);
    const Option big{"route", "a", "b", "c", "2000000"};
    EXPECT_EQ(err_of([&] { big.arg_int(4, -1, 0, 1000000); }),
              "option_error: option 'route'[4] must be in the range [0,1000000]");
    EXPECT_EQ(err_of([] { Option{"bare"}.require_at_least(2); }),
              "option_error: option 'bare' must have at least 1 arguments");
    EXPECT_EQ(err_of([] {
                  Option{"a", "b"}.require_exactly(3);
              }),
              "option_error: option 'a' must have exactly 3 arguments");
    // The second argument is the length limit, with MULTILINE or-ed into it to admit line breaks.
    EXPECT_EQ(err_of([] { Option{"a", "x\ny"}.arg(1, 10); }), "option_error: option 'a' is multiline");
    EXPECT_EQ((Option{"a", "x\ny"}.arg(1, 10 | Option::MULTILINE)), "x\ny");
    EXPECT_EQ(err_of([] { Option{"a", "abcdef"}.arg(1, 5); }), "option_error: option 'a' is too long");
    EXPECT_EQ((Option{"a"}.arg_optional(3, 5)), "");
    EXPECT_EQ((Option{"route", std::string(70, 'x')}.render(9)), "[route] [" + std::string(64, 'x') + "...]");
    EXPECT_EQ(Option{}.error_label(), "option");
}

TEST(OptionText, BuilderRefusesInjection) {
    // A good set of fields must pass first, which shows that the refusals below come from the one
    // spoiled field in each row.
    const auto text =
        build_tun_option_text("10.10.10.1", "10.10.10.1", "10.10.10.2", "255.255.255.0", "utun7");
    const auto l = OptionList::parse_text(text);
    EXPECT_EQ(l.size(), 15u);
    EXPECT_EQ(l.get_last("dev")->term(1), "utun7");
    // A comma inside a field would start another option, and a quote or space would shift the
    // terms. The mask must also be IPv4, so "::" is refused.
    struct Case {
        std::string dns, gw, local, mask, dev;
    } bad[] = {
        {"1.1.1.1,route 0.0.0.0/0", "10.10.10.1", "10.10.10.2", "255.255.255.0", ""},
        {"1.1.1.1", "10.10.10.1\"", "10.10.10.2", "255.255.255.0", ""},
        {"1.1.1.1", "10.10.10.1", "10.10.10.2 x", "255.255.255.0", ""},
        {"1.1.1.1", "10.10.10.1", "10.10.10.2", "::", ""},
        {"1.1.1.1", "10.10.10.1", "10.10.10.2", "255.255.255.0", "utun0,dhcp-option DNS 1.2.3.4"},
        {"1.1.1.1", "10.10.10.1", "10.10.10.2", "255.255.255.0", "a\"b"},
    };
    for (const auto& c : bad) {
        EXPECT_NE(err_of([&] {
                      build_tun_option_text(c.dns, c.gw, c.local, c.mask, c.dev);
                  }).find("option_error: bad"),
                  std::string::npos);
    }
}
