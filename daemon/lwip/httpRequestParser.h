#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zvproxy {

struct HeaderField {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string uri;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    std::vector<HeaderField> headers;
    std::vector<uint8_t> body;
    bool keepAlive = false;

    std::string serialize() const;
};

// Resumable HTTP/1.x request parser: feed it consecutive pieces of one stream
// with the same parser and request until it reports a complete request.
struct HttpRequestParser {
    static constexpr int32_t kComplete = 0;
    static constexpr int32_t kNeedMore = 1;
    static constexpr int32_t kInvalid = 2;

    // A request whose line and headers, or whose body, exceed these is treated
    // as not parseable and passed on unchanged.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;

    uint32_t state = 0;
    uint64_t contentRemaining = 0;
    std::string chunkDigits;
    uint64_t chunkRemaining = 0;
    bool isChunked = false;
    size_t headBytes = 0;

    // parsedLength must be 0 on entry. Returns kComplete with parsedLength the
    // bytes the request used, kNeedMore with parsedLength one past the buffer,
    // or kInvalid.
    static int32_t parse(HttpRequestParser& parser, Request& request, std::span<const uint8_t> buffer,
                         size_t& parsedLength);
};

// Host rewrite of intercepted HTTP flows: each request's Host header becomes
// the CDN host and the requested host travels on as a "host" query parameter.
// Bytes that do not parse as a request are passed on unchanged.
class HttpHostRewriter {
  public:
    explicit HttpHostRewriter(std::string cdnHost) : cdnHost_(std::move(cdnHost)) {}

    // Parses one received buffer; returns the last parse result (0, 1 or 2).
    int32_t rewriteHttpRequest(std::span<const uint8_t> buffer);
    // The bytes to upload after rewriteHttpRequest returned result; empties
    // the list of parsed requests. Empty when the segment only began a request.
    std::vector<uint8_t> takeUpload(int32_t result);
    // Both steps in one.
    std::vector<uint8_t> process(std::span<const uint8_t> buffer) {
        return takeUpload(rewriteHttpRequest(buffer));
    }

    bool hasHalfRequest() const { return halfRequest_ != nullptr; }

  private:
    void rewrite(Request& request, bool dechunked) const;

    std::string cdnHost_;
    std::shared_ptr<Request> halfRequest_;
    std::shared_ptr<HttpRequestParser> halfParser_;
    // Raw bytes behind the half request: they have not been uploaded yet and
    // must go out as they are if the rest of the request does not parse.
    std::vector<uint8_t> halfRaw_;
    std::vector<std::shared_ptr<Request>> parsedRequests_;
    std::vector<uint8_t> unparsedTail_;
};

}  // namespace zvproxy
