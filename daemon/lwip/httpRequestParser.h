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
    // Streaming only: the head is complete and a body follows.
    static constexpr int32_t kHeadComplete = 3;

    // A request whose line and headers exceed this is treated as not
    // parseable and passed on unchanged; so is a kept body above the second.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;

    uint32_t state = 0;
    uint64_t contentRemaining = 0;
    std::string chunkDigits;
    uint64_t chunkRemaining = 0;
    bool isChunked = false;
    size_t headBytes = 0;
    // Streaming: the body is not kept in the request (so it has no bound but
    // the counters' own), and the head's end is reported as kHeadComplete.
    bool streamBody = false;

    // parsedLength must be 0 on entry. Returns kComplete with parsedLength the
    // bytes the request used, kNeedMore with parsedLength one past the buffer,
    // kHeadComplete with parsedLength the bytes the head used, or kInvalid.
    static int32_t parse(HttpRequestParser& parser, Request& request, std::span<const uint8_t> buffer,
                         size_t& parsedLength);
};

// Host rewrite of intercepted HTTP flows: each request's Host header becomes
// the CDN host and the requested host travels on as a "host" query parameter.
// Bytes that do not parse as a request are passed on unchanged. A request's
// head is held until it is complete (at most kMaxHeadBytes); its body is
// passed on as it comes, framing included, so the work and what is held do not
// grow with the size of a request.
class HttpHostRewriter {
  public:
    explicit HttpHostRewriter(std::string cdnHost) : cdnHost_(std::move(cdnHost)) { reset(); }

    // Parses one received buffer; returns the last parse result (0, 1 or 2).
    int32_t rewriteHttpRequest(std::span<const uint8_t> buffer);
    // The bytes to upload after rewriteHttpRequest; empty when the segment
    // only added to a request head that is not complete yet.
    std::vector<uint8_t> takeUpload();
    // Both steps in one.
    std::vector<uint8_t> process(std::span<const uint8_t> buffer) {
        rewriteHttpRequest(buffer);
        return takeUpload();
    }

    // A request is under way: its head is incomplete or its body still coming.
    bool hasHalfRequest() const { return inBody_ || !headRaw_.empty(); }
    // Bytes held back (the incomplete head).
    size_t heldBytes() const { return headRaw_.size(); }

  private:
    void reset();
    void rewrite(Request& request) const;
    void emit(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    std::string cdnHost_;
    Request request_;
    HttpRequestParser parser_;
    bool inBody_ = false;
    // Raw bytes of the incomplete head: they have not been uploaded yet and go
    // out as they are if the rest of the request does not parse.
    std::vector<uint8_t> headRaw_;
    std::vector<uint8_t> out_;
};

}  // namespace zvproxy
