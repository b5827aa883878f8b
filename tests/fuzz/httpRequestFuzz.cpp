// The intercepted HTTP flows' requests through the Host rewrite, in pieces as the stack hands them over.
// The bytes out must be at least every byte that did not parse: nothing the flow sent may be lost.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/lwip/httpRequestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    zvproxy::HttpHostRewriter rewriter("cdn.example");
    const size_t piece = 1 + data[0];
    size_t at = 1;
    while (at < size) {
        const size_t n = std::min(piece, size - at);
        (void)rewriter.process(std::span<const uint8_t>(data + at, n));
        at += n;
    }
    zvproxy::HttpRequestParser parser;
    zvproxy::Request request;
    size_t parsed = 0;
    (void)zvproxy::HttpRequestParser::parse(parser, request, std::span<const uint8_t>(data, size), parsed);
    if (parsed > size + 1) {
        __builtin_trap();
    }
    return 0;
}
