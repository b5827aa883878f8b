/*
 * Pushes HTTP request bytes through HttpHostRewriter and compares what comes back, byte for byte,
 * with the expected upload stream. A rewritten request carries the rewriter's own host, here "C",
 * in its Host header, while the host it arrived with moves into the query as host=. Bytes that do
 * not parse as a request must come out exactly as they went in. The rewriter holds an unfinished
 * head between calls, so each stream needs its own rewriter and its segments in order. The last
 * tests call HttpRequestParser directly for its result codes, reported length and parsed fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/lwip/httpRequestParser.h"

namespace zvproxy {
namespace {

// The span only borrows the string's memory. A temporary passed in lives until the end of the full
// expression, so process(bytes(s.substr(...))) works, but a span kept in a variable would dangle.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

struct RewriteCase {
    const char* name;
    // Each entry is one process() call on the same rewriter, so a cut between entries tests what
    // is carried over.
    std::vector<std::string> segments;
    std::string expected;  // everything uploaded, in order
};

// These strings must stay above kCases, which copies them: globals in one file are initialised in
// the order they are defined.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: H\r\nAccept: */*\r\n\r\n";
const std::string kGetRewritten = "GET /a?host=H HTTP/1.1\r\nHost: C\r\nAccept: */*\r\n\r\n";
const std::string kChunked =
    "POST /p HTTP/1.1\r\nHost: H\r\nTransfer-Encoding: "
    "chunked\r\n\r\n4;ext=v\r\nwiki\r\n3\r\npe!\r\n0\r\n\r\n";
// The body goes on as it came, chunk framing included.
const std::string kChunkedRewritten =
    "POST /p?host=H HTTP/1.1\r\nHost: C\r\nTransfer-Encoding: "
    "chunked\r\n\r\n4;ext=v\r\nwiki\r\n3\r\npe!\r\n0\r\n\r\n";

// The query gains "&host=" when it already has a "?", even an empty one, but no second "&" after a
// trailing one: "/a?k=1&" becomes "/a?k=1&host=H". Without a Host header the path stays as it is
// and the new header goes last. In ChunkedSplitEverywhere the cuts at 40, 70 and 73 fall inside
// the name Transfer-Encoding, right after "wiki" and right after the size digit 3, so the head,
// the chunk data and the chunk size line are each interrupted once.
const std::vector<RewriteCase> kCases = {
    {"PlainGet", {kGet}, kGetRewritten},
    {"NoHostGainsOne",
     {"GET /a HTTP/1.1\r\nAccept: x\r\n\r\n"},
     "GET /a HTTP/1.1\r\nAccept: x\r\nHost: C\r\n\r\n"},
    {"LowerCaseHostKeepsName",
     {"GET /a?k=1& HTTP/1.1\r\nhost: H\r\n\r\n"},
     "GET /a?k=1&host=H HTTP/1.1\r\nhost: C\r\n\r\n"},
    {"EmptyQuery", {"GET /x? HTTP/1.0\r\nHost: H\r\n\r\n"}, "GET /x?&host=H HTTP/1.0\r\nHost: C\r\n\r\n"},
    {"ExistingQuery",
     {"GET /x?k=1 HTTP/1.1\r\nHost: H\r\n\r\n"},
     "GET /x?k=1&host=H HTTP/1.1\r\nHost: C\r\n\r\n"},
    {"HostIsPercentEncoded",
     {"GET / HTTP/1.1\r\nHost: h&x=1 y#z\r\n\r\n"},
     "GET /?host=h%26x%3D1%20y%23z HTTP/1.1\r\nHost: C\r\n\r\n"},
    {"TwoRequestsOneSegment", {kGet + kGet}, kGetRewritten + kGetRewritten},
    {"SplitAcrossThreeSegments",
     {"GET /a HT", "TP/1.1\r\nHost: H\r\nAcc", "ept: */*\r\n\r\n"},
     kGetRewritten},
    {"CompleteThenPartial",
     {kGet + "GET /a HTTP/1.1\r\nHo", "st: H\r\nAccept: */*\r\n\r\n"},
     kGetRewritten + kGetRewritten},
    {"Version09ThenStrayLf", {"GET /a\r\n"}, "GET /a HTTP/0.9\r\nHost: C\r\n\r\n\n"},
    {"PostWithLength",
     {"POST /p HTTP/1.1\r\nHost: H\r\nContent-Length: 5\r\n\r\nhello"},
     "POST /p?host=H HTTP/1.1\r\nHost: C\r\nContent-Length: 5\r\n\r\nhello"},
    {"LengthOnGetIgnored",
     {"GET / HTTP/1.1\r\nHost: H\r\nContent-Length: 5\r\n\r\n"},
     "GET /?host=H HTTP/1.1\r\nHost: C\r\nContent-Length: 5\r\n\r\n"},
    {"ChunkedPassesFramed", {kChunked}, kChunkedRewritten},
    {"ChunkedSplitEverywhere",
     {kChunked.substr(0, 40), kChunked.substr(40, 30), kChunked.substr(70, 3), kChunked.substr(73)},
     kChunkedRewritten},
    {"ChunkedWithTrailer",
     {"PUT /p HTTP/1.1\r\nHost: H\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX1: v\r\n\r\n"},
     "PUT /p?host=H HTTP/1.1\r\nHost: C\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX1: "
     "v\r\n\r\n"},
    {"BodySplitThenNextRequest",
     {"POST /p HTTP/1.1\r\nHost: H\r\nContent-Length: 10\r\n\r\nhel", "lo", "world" + kGet},
     "POST /p?host=H HTTP/1.1\r\nHost: C\r\nContent-Length: 10\r\n\r\nhelloworld" + kGetRewritten},
    {"MissingSpaceAfterColon", {"GET / HTTP/1.1\r\nHost:H\r\n\r\n"}, "GET / HTTP/1.1\r\nHost:H\r\n\r\n"},
    {"BinaryBytes",
     {std::string("\x16\x03\x01\x00\x05hello", 10)},
     std::string("\x16\x03\x01\x00\x05hello", 10)},
    {"NegativeLength",
     {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc"},
     "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc"},
    {"PartialThenGarbageKeepsEarlierBytes",
     {"GET /a HTTP/1.1\r\nHo", std::string("st\x01\r\n\r\n")},
     std::string("GET /a HTTP/1.1\r\nHost\x01\r\n\r\n")},
    {"RequestAfterGarbageSegment", {"garbage\x01", kGet}, "garbage\x01" + kGetRewritten},
    // The head went on when it was complete; the broken body follows raw.
    {"BadChunkSize",
     {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz!\r\n", kGet},
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: C\r\n\r\nzz!\r\n" + kGetRewritten},
};

class HttpHostRewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(HttpHostRewrite, UploadsRewrittenStream) {
    HttpHostRewriter rewriter("C");
    std::string uploaded;
    for (const auto& segment : GetParam().segments) {
        // Output is joined over all calls, so a case fixes what is uploaded and in what order, not
        // which call releases it.
        uploaded += text(rewriter.process(bytes(segment)));
    }
    EXPECT_EQ(uploaded, GetParam().expected);
    // Every case ends on a finished request or on bytes passed through raw, so nothing may still
    // be waiting.
    EXPECT_FALSE(rewriter.hasHalfRequest());
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HttpHostRewrite, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

TEST(HttpHostRewriteSplit, PartialSegmentUploadsNothingUntilComplete) {
    HttpHostRewriter rewriter("C");
    // The request line takes 17 bytes, so the cut at 20 leaves "Hos" at the end of the first part,
    // in the middle of a header name.
    EXPECT_TRUE(rewriter.process(bytes(kGet.substr(0, 20))).empty());
    EXPECT_TRUE(rewriter.hasHalfRequest());
    EXPECT_EQ(text(rewriter.process(bytes(kGet.substr(20)))), kGetRewritten);
}

TEST(HttpHostRewriteBounds, OversizedHeadersPassUnchanged) {
    HttpHostRewriter rewriter("C");
    const std::string head = "GET / HTTP/1.1\r\nHost: H\r\nX: ";
    // The filler alone is as long as the head limit, so the head exceeds it with whatever came
    // before. The Host header was already complete by then, yet it must not be rewritten.
    const std::string filler(HttpRequestParser::kMaxHeadBytes, 'a');
    std::string uploaded = text(rewriter.process(bytes(head)));
    uploaded += text(rewriter.process(bytes(filler)));
    uploaded += text(rewriter.process(bytes(std::string("\r\n\r\n"))));
    EXPECT_EQ(uploaded, head + filler + "\r\n\r\n");
}

// The lengths and the version number are too large for 64 and 32 bits, and a wrapped value would
// pass for a small valid one. In the first two requests the bad number is in the head, so nothing
// is rewritten. The oversized chunk size comes after a valid head, which has already gone out
// rewritten, so only the body stays raw.
TEST(HttpHostRewriteBounds, HugeLengthsAreRefused) {
    for (const std::string& request :
         {std::string("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
          std::string("GET / HTTP/99999999999.1\r\n\r\n")}) {
        HttpHostRewriter rewriter("C");
        EXPECT_EQ(text(rewriter.process(bytes(request))), request);
    }
    HttpHostRewriter rewriter("C");
    EXPECT_EQ(text(rewriter.process(bytes(std::string(
                  "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n")))),
              "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: C\r\n\r\nffffffffffffffffff\r\n");
}

// A body larger than any bound streams through in segments: nothing of it is
// held, and it arrives whole behind the rewritten head.
TEST(HttpHostRewriteBounds, LargeBodiesStreamWithoutBeingHeld) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        // Above the parser's body limit, so a rewriter that gathered the whole body first could
        // not pass.
        const size_t bodySize = HttpRequestParser::kMaxBodyBytes + 12345;
        std::string body(bodySize, 'b');
        // Varying letters at a stride unrelated to the segment size make a lost, repeated or
        // swapped piece show up in the comparison.
        for (size_t i = 0; i < body.size(); i += 4093) {
            body[i] = static_cast<char>('a' + i % 26);
        }
        std::string framed = body;
        if (chunked) {
            char size[32];
            // Chunk sizes are written in hexadecimal, without a prefix.
            std::snprintf(size, sizeof(size), "%zx", body.size());
            framed = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
        }
        const std::string head =
            std::string("POST /up HTTP/1.1\r\nHost: H\r\n") +
            (chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(bodySize)) +
            "\r\n\r\n";
        // The request behind the body shows that the rewriter found exactly where the body ends:
        // one byte off and this request would not be rewritten.
        const std::string stream = head + framed + kGet;
        HttpHostRewriter rewriter("C");
        std::string uploaded;
        size_t held = 0;
        for (size_t at = 0; at < stream.size(); at += 1460) {
            uploaded += text(rewriter.process(bytes(stream.substr(at, 1460))));
            held = std::max(held, rewriter.heldBytes());
        }
        // The head fits in the first 1460-byte segment, so at most a cut-off part of the closing
        // 41-byte request should ever wait, which is shorter than this head.
        EXPECT_LT(held, head.size());
        const std::string headOut =
            std::string("POST /up?host=H HTTP/1.1\r\nHost: C\r\n") +
            (chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(bodySize)) +
            "\r\n\r\n";
        // Comparing inside EXPECT_TRUE makes a failure print the size rather than two huge
        // strings.
        EXPECT_TRUE(uploaded == headOut + framed + kGetRewritten) << uploaded.size();
        EXPECT_FALSE(rewriter.hasHalfRequest());
    }
}

TEST(HttpRequestParserTest, ParsedLengthAndResult) {
    HttpRequestParser parser;
    Request request;
    size_t length = 0;
    // No input at all counts as an unfinished request, not as an error.
    EXPECT_EQ(HttpRequestParser::parse(parser, request, {}, length), HttpRequestParser::kNeedMore);

    // The three bytes of a second request must be left alone: the length is 41, not 44.
    const std::string two = kGet + "GET";
    // Parser, request and length carry state from one parse to the next, so all three are cleared
    // before new input.
    parser = {};
    request = {};
    length = 0;
    ASSERT_EQ(HttpRequestParser::parse(parser, request, bytes(two), length), HttpRequestParser::kComplete);
    EXPECT_EQ(length, kGet.size());
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.uri, "/a");
    ASSERT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers[1].name, "Accept");
    // Serializing gives back the same bytes, so header order, letter case and spacing survive
    // parsing.
    EXPECT_EQ(request.serialize(), kGet);

    const std::string partial = "GET /a HTTP/1.1\r\n";
    parser = {};
    request = {};
    length = 0;
    EXPECT_EQ(HttpRequestParser::parse(parser, request, bytes(partial), length),
              HttpRequestParser::kNeedMore);
    // An unfinished parse reports one byte more than it was given, 18 for these 17, so the length
    // is a count of used bytes only after kComplete.
    EXPECT_EQ(length, partial.size() + 1);
}

// Version 1.0 closes by default and later versions stay open. A Connection header overrides that
// whatever its letter case, and a close followed by keep-alive still closes.
TEST(HttpRequestParserTest, KeepAlive) {
    struct Case {
        std::string request;
        bool keepAlive;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/2.0\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: kEEp-aLive\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        HttpRequestParser parser;
        Request request;
        size_t length = 0;
        ASSERT_EQ(HttpRequestParser::parse(parser, request, bytes(c.request), length),
                  HttpRequestParser::kComplete)
            << c.request;
        EXPECT_EQ(request.keepAlive, c.keepAlive) << c.request;
    }
}

TEST(HttpRequestParserTest, HeaderContinuationJoinsValue) {
    HttpRequestParser parser;
    Request request;
    size_t length = 0;
    const std::string r = "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n";
    ASSERT_EQ(HttpRequestParser::parse(parser, request, bytes(r), length), HttpRequestParser::kComplete);
    ASSERT_EQ(request.headers.size(), 1u);
    // The line break and the leading blanks of the continuation line are dropped and no space
    // takes their place, so the value is "ab", not "a b".
    EXPECT_EQ(request.headers[0].value, "ab");
}

}  // namespace
}  // namespace zvproxy
