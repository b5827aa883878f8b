/*
 * Reads HTTP requests byte by byte through a state machine and reissues each head with another
 * Host. The parser object remembers the state between calls, so a request may be split anywhere.
 * The rewriter holds a head back until its blank line, emits the changed head, and then passes the
 * body through as it arrives, using the parser just to find where the body ends. Bytes that fail
 * to parse go out unchanged and the state starts afresh. takeUpload hands over what has gathered
 * in out_.
 */
#include "daemon/lwip/httpRequestParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {

// The order carries meaning. States below kBody count towards the head size limit, and the four
// from kVersionH to kVersionP must stay consecutive because the parser indexes the letters of
// "HTTP" by their distance from kVersionH.
enum State : uint32_t {
    kRequestStart = 0,
    kMethod,
    kTargetStart,
    kTarget,
    kVersionH,
    kVersionT1,
    kVersionT2,
    kVersionP,
    kVersionSlash,
    kMajorFirst,
    kMajor,
    kMinorFirst,
    kMinor,
    kRequestLineLf,
    kHeaderStart,
    kContinuation,
    kHeaderName,
    kBeforeValue,
    kHeaderValue,
    kHeaderLineLf,
    kHeadersEnd,
    kBody,
    kChunkSize,
    kChunkExtension,
    kExtensionValue,
    kChunkSizeLf,
    kChunkData,
    kChunkCr,
    kChunkLf,
    kTrailerStart,
    kTrailerName,
    kTrailerValue,
    kFinalLf,
};

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kSp = 32;
constexpr uint8_t kHt = 9;
constexpr uint32_t kMaxVersionNumber = 9999;

// Tab counts as a control byte, while bytes from 128 up do not, so a target or header value may
// hold UTF-8 but no tab.
bool isControl(uint8_t c) {
    return c <= 31 || c == 127;
}

bool isSeparator(uint8_t c) {
    // strchr also matches the terminating zero of its string, so without the test for 0 a zero
    // byte would pass for a separator.
    return c == kHt || c == kSp || (c != 0 && std::strchr("@\"(),/:;<=>?[\\]{}", c) != nullptr);
}

bool isToken(uint8_t c) {
    return c < 128 && !isControl(c) && !isSeparator(c);
}
bool isAlnum(uint8_t c) {
    return c < 128 && std::isalnum(c) != 0;
}
bool isAlpha(uint8_t c) {
    return c < 128 && std::isalpha(c) != 0;
}
bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool equalsIgnoreCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // from 128 up can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Counters of a streamed body stay well inside 64 bits.
constexpr uint64_t kMaxStreamedBytes = uint64_t{1} << 60;

// Leading blanks, optional sign, decimal digits; what follows is ignored.
// Returns false for a negative value or one above the bound.
bool readContentLength(const std::string& text, uint64_t& value, uint64_t bound) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    value = 0;
    bool anyDigit = false;
    for (; i < text.size() && isDigit(static_cast<uint8_t>(text[i])); ++i) {
        anyDigit = true;
        // The bound is checked after every digit, so value is at most 2^60 before the
        // multiplication, and ten times that plus 9 still fits in 64 bits.
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > bound) {
            return false;
        }
    }
    // "-5" is refused here, while "-0" reads as 0.
    if (negative && anyDigit && value != 0) {
        return false;
    }
    return true;
}

// Base-16 up to the first non-hex digit; empty reads 0.
bool readChunkSize(const std::string& digits, uint64_t& value, uint64_t bound) {
    value = 0;
    for (char ch : digits) {
        int d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            d = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            d = ch - 'A' + 10;
        } else {
            break;
        }
        // "1A" reads as 1, then 1 * 16 + 10 = 26. The caller admits at most 16 digits, so the
        // value cannot wrap past 64 bits before the bound refuses it.
        value = value * 16 + static_cast<uint64_t>(d);
        if (value > bound) {
            return false;
        }
    }
    return true;
}

// The first Connection header decides, and its whole value must equal Keep-Alive in any case;
// "close" or another value gives false. Without that header the version decides: 1.1 and 2.0 keep
// the connection, 1.0 does not.
void applyKeepAlive(Request& request) {
    for (const auto& header : request.headers) {
        if (equalsIgnoreCase(header.name, "Connection")) {
            request.keepAlive = equalsIgnoreCase(header.value, "Keep-Alive");
            return;
        }
    }
    request.keepAlive = request.majorVersion > 1 || (request.majorVersion == 1 && request.minorVersion == 1);
}

bool appendDigit(uint32_t& number, uint8_t c) {
    // The number is tested after the digit is added. Starting from at most 9999 it reaches 99999
    // at worst, well inside 32 bits.
    number = number * 10 + static_cast<uint32_t>(c - '0');
    return number <= kMaxVersionNumber;
}

std::string percentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned so that c >> 4 stays between 0 and 15 as an index into kHex.
    // The host "a.com:80" becomes "a.com%3A80".
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Writes the request from its parsed parts, so folded header lines come out as one line. In
// streaming mode the parser stores no body, and the result is the head alone.
std::string Request::serialize() const {
    std::string out;
    out.reserve(method.size() + uri.size() + 32 + body.size());
    out += method;
    out += ' ';
    out += uri;
    out += " HTTP/";
    out += std::to_string(majorVersion);
    out += '.';
    out += std::to_string(minorVersion);
    out += "\r\n";
    for (const auto& header : headers) {
        out += header.name;
        out += ": ";
        out += header.value;
        out += "\r\n";
    }
    out += "\r\n";
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return out;
}

// Consumes bytes until a request ends, a streamed head ends, an error shows or the buffer runs
// out. parsedLength must come in as 0, since the loop adds to it and uses it as the position. On
// success it counts the bytes used, and what lies behind them belongs to the caller's next call.
int32_t HttpRequestParser::parse(HttpRequestParser& p, Request& r, std::span<const uint8_t> buffer,
                                 size_t& parsedLength) {
    for (;;) {
        ++parsedLength;
        // When the buffer runs out, parsedLength is one more than its size and is no longer a
        // usable count. The state stays in p and r, so the next call goes on with the next piece
        // alone.
        if (parsedLength > buffer.size()) {
            return kNeedMore;
        }
        const uint8_t c = buffer[parsedLength - 1];
        // The count is kept in the parser, so a head spread over many small pieces meets the same
        // limit as one that comes whole.
        if (p.state < kBody && ++p.headBytes > kMaxHeadBytes) {
            return kInvalid;
        }
        switch (p.state) {
            case kRequestStart:
                if (!isToken(c))
                    return kInvalid;
                r.method.assign(1, static_cast<char>(c));
                p.state = kMethod;
                break;
            case kMethod:
                if (c == kSp) {
                    p.state = kTargetStart;
                } else if (isToken(c)) {
                    r.method.push_back(static_cast<char>(c));
                } else {
                    return kInvalid;
                }
                break;
            case kTargetStart:
                if (isControl(c))
                    return kInvalid;
                r.uri.assign(1, static_cast<char>(c));
                p.state = kTarget;
                break;
            case kTarget:
                if (c == kSp) {
                    p.state = kVersionH;
                } else if (c == kCr) {
                    // A target that ends in a carriage return has no version, which marks an
                    // HTTP/0.9 request. It has no headers or body and is complete at once: "GET
                    // /a" and the return are enough.
                    r.majorVersion = 0;
                    r.minorVersion = 9;
                    p.state = kRequestStart;
                    return kComplete;
                } else if (!isControl(c)) {
                    r.uri.push_back(static_cast<char>(c));
                } else {
                    return kInvalid;
                }
                break;
            case kVersionH:
            case kVersionT1:
            case kVersionT2:
            case kVersionP: {
                static const char kLetters[] = "HTTP";
                // In kVersionT2 the index is 2, so the byte must be the second T. The increment
                // then leads through P to kVersionSlash.
                if (c != static_cast<uint8_t>(kLetters[p.state - kVersionH]))
                    return kInvalid;
                ++p.state;
                break;
            }
            case kVersionSlash:
                if (c != '/')
                    return kInvalid;
                r.majorVersion = 0;
                r.minorVersion = 0;
                p.state = kMajorFirst;
                break;
            case kMajorFirst:
                if (!isDigit(c))
                    return kInvalid;
                r.majorVersion = c - '0';
                p.state = kMajor;
                break;
            case kMajor:
                if (c == '.') {
                    p.state = kMinorFirst;
                } else if (!isDigit(c) || !appendDigit(r.majorVersion, c)) {
                    return kInvalid;
                }
                break;
            case kMinorFirst:
                if (!isDigit(c))
                    return kInvalid;
                r.minorVersion = c - '0';
                p.state = kMinor;
                break;
            case kMinor:
                if (c == kCr) {
                    p.state = kRequestLineLf;
                } else if (!isDigit(c) || !appendDigit(r.minorVersion, c)) {
                    return kInvalid;
                }
                break;
            case kRequestLineLf:
            case kHeaderLineLf:
                if (c != kLf)
                    return kInvalid;
                p.state = kHeaderStart;
                break;
            // A blank at the start of a line continues the previous header. It is accepted once a
            // header exists, which is what makes headers.back() valid in kContinuation; before the
            // first header it is an error.
            case kHeaderStart:
                if (c == kCr) {
                    p.state = kHeadersEnd;
                } else if ((c == kSp || c == kHt) && !r.headers.empty()) {
                    p.state = kContinuation;
                } else if (isToken(c)) {
                    r.headers.push_back(HeaderField{std::string(1, static_cast<char>(c)), std::string()});
                    p.state = kHeaderName;
                } else {
                    return kInvalid;
                }
                break;
            case kContinuation:
                if (c == kSp || c == kHt) {
                    break;
                }
                if (c == kCr) {
                    p.state = kHeaderLineLf;
                } else if (!isControl(c)) {
                    r.headers.back().value.push_back(static_cast<char>(c));
                    p.state = kHeaderValue;
                } else {
                    return kInvalid;
                }
                break;
            case kHeaderName:
                if (c == ':') {
                    p.state = kBeforeValue;
                } else if (isToken(c)) {
                    r.headers.back().name.push_back(static_cast<char>(c));
                } else {
                    return kInvalid;
                }
                break;
            case kBeforeValue:
                if (c != kSp)
                    return kInvalid;
                p.state = kHeaderValue;
                break;
            case kHeaderValue:
                if (c == kCr) {
                    // The body length is worked out as each header line ends, and for POST and PUT
                    // alone. A stored body gets the tighter limit because it takes memory, while a
                    // streamed one needs just a bound that keeps the counters from overflowing.
                    if (r.method == "POST" || r.method == "PUT") {
                        const HeaderField& h = r.headers.back();
                        if (equalsIgnoreCase(h.name, "Content-Length")) {
                            if (!readContentLength(h.value, p.contentRemaining,
                                                   p.streamBody ? kMaxStreamedBytes : kMaxBodyBytes))
                                return kInvalid;
                        } else if (equalsIgnoreCase(h.name, "Transfer-Encoding") &&
                                   equalsIgnoreCase(h.value, "chunked")) {
                            p.isChunked = true;
                        }
                    }
                    p.state = kHeaderLineLf;
                } else if (!isControl(c)) {
                    r.headers.back().value.push_back(static_cast<char>(c));
                } else {
                    return kInvalid;
                }
                break;
            case kHeadersEnd:
                applyKeepAlive(r);
                // Chunked framing is tested first, so it wins when the request also carries a
                // Content-Length.
                if (p.isChunked) {
                    p.state = kChunkSize;
                } else if (p.contentRemaining == 0) {
                    // The state goes back to the start before returning, on success and on failure
                    // alike.
                    p.state = kRequestStart;
                    return c == kLf ? kComplete : kInvalid;
                } else {
                    p.state = kBody;
                }
                // Streaming stops between head and body so that the caller can send the head on
                // before any body byte. The state already points into the body, and the next call
                // resumes there.
                if (p.streamBody) {
                    return kHeadComplete;
                }
                break;
            case kBody: {
                // Body bytes are taken as a run, not one by one.
                const size_t n = static_cast<size_t>(
                    std::min<uint64_t>(p.contentRemaining, buffer.size() - (parsedLength - 1)));
                // The byte at parsedLength - 1 is already the first of the run. With 10 bytes
                // remaining and 4 in the buffer, n is 4, parsedLength goes from 1 to 4 and 6
                // remain for the next call.
                if (!p.streamBody) {
                    r.body.insert(r.body.end(),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(parsedLength - 1),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(parsedLength - 1 + n));
                }
                // One byte of the run was counted at the top of the loop, hence n - 1. This state
                // is entered with a nonzero remainder, so n is at least 1 and the subtraction
                // cannot wrap.
                parsedLength += n - 1;
                p.contentRemaining -= n;
                if (p.contentRemaining == 0) {
                    p.state = kRequestStart;
                    return kComplete;
                }
                break;
            }
            // For "5", CR LF, "hello", CR LF, "0", CR LF, CR LF the size is read as 5, the data is
            // taken as a run, its line end is checked, and the size 0 leads through kTrailerStart
            // to kFinalLf.
            case kChunkSize:
                if (isAlnum(c)) {
                    // Sixteen hex digits fill 64 bits exactly, so this limit is what keeps
                    // readChunkSize from overflowing. Leading zeros count towards it.
                    if (p.chunkDigits.size() >= 16)
                        return kInvalid;
                    p.chunkDigits.push_back(static_cast<char>(c));
                } else if (c == kCr) {
                    p.state = kChunkSizeLf;
                } else if (c == ';') {
                    p.state = kChunkExtension;
                } else {
                    return kInvalid;
                }
                break;
            case kChunkExtension:
                if (c == kCr) {
                    p.state = kChunkSizeLf;
                } else if (c == '=') {
                    p.state = kExtensionValue;
                } else if (!isAlnum(c) && c != kSp) {
                    return kInvalid;
                }
                break;
            // Extension and trailer values are checked but not kept. A trailer can share
            // kChunkSizeLf because chunkDigits is empty by then: it reads as size 0, which leads
            // back to kTrailerStart for the next trailer or the end.
            case kExtensionValue:
            case kTrailerValue:
                if (c == kCr) {
                    p.state = kChunkSizeLf;
                } else if (!isAlnum(c) && c != kSp) {
                    return kInvalid;
                }
                break;
            case kChunkSizeLf: {
                if (c != kLf)
                    return kInvalid;
                uint64_t size = 0;
                // A stored body is limited over all its chunks together, so the bytes already held
                // are added to the new size. A streamed body holds nothing, and each chunk is
                // bounded by itself.
                if (p.streamBody ? !readChunkSize(p.chunkDigits, size, kMaxStreamedBytes)
                                 : (!readChunkSize(p.chunkDigits, size, kMaxBodyBytes) ||
                                    r.body.size() + size > kMaxBodyBytes)) {
                    return kInvalid;
                }
                // The digits must go before the next size line is read, or the new ones would be
                // appended to them.
                p.chunkDigits.clear();
                p.chunkRemaining = size;
                p.state = size != 0 ? kChunkData : kTrailerStart;
                break;
            }
            case kChunkData: {
                const size_t n = static_cast<size_t>(
                    std::min<uint64_t>(p.chunkRemaining, buffer.size() - (parsedLength - 1)));
                // Works like kBody, but the count is for one chunk. A chunk cut off by the end of
                // the buffer continues in this state on the next call.
                if (!p.streamBody) {
                    r.body.insert(r.body.end(),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(parsedLength - 1),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(parsedLength - 1 + n));
                }
                parsedLength += n - 1;
                p.chunkRemaining -= n;
                if (p.chunkRemaining == 0) {
                    p.state = kChunkCr;
                }
                break;
            }
            case kChunkCr:
                if (c != kCr)
                    return kInvalid;
                p.state = kChunkLf;
                break;
            case kChunkLf:
                if (c != kLf)
                    return kInvalid;
                p.state = kChunkSize;
                break;
            case kTrailerStart:
                // An empty line ends the body; a letter begins a trailer, whose name and value are
                // dropped.
                if (c == kCr) {
                    p.state = kFinalLf;
                } else if (isAlpha(c)) {
                    p.state = kTrailerName;
                } else {
                    return kInvalid;
                }
                break;
            case kTrailerName:
                if (c == ':') {
                    p.state = kTrailerValue;
                } else if (!isAlnum(c)) {
                    return kInvalid;
                }
                break;
            case kFinalLf:
                p.state = kRequestStart;
                return c == kLf ? kComplete : kInvalid;
            default:
                return kInvalid;
        }
    }
}

// Prepares for the next request. The parser is replaced whole because parse leaves headBytes and
// isChunked as they are when a request completes. streamBody has to be set after that assignment,
// which overwrites it. out_ is left alone, so output not yet taken survives.
void HttpHostRewriter::reset() {
    request_ = Request();
    parser_ = HttpRequestParser();
    parser_.streamBody = true;
    inBody_ = false;
    headRaw_.clear();
}

// Points the first Host header at cdnHost_, or adds one if there is none, and carries the host
// that was asked for in the query instead. A missing or empty Host leaves the target unchanged.
void HttpHostRewriter::rewrite(Request& request) const {
    std::string requestedHost;
    HeaderField* host = nullptr;
    for (auto& header : request.headers) {
        if (equalsIgnoreCase(header.name, "host")) {
            host = &header;
            break;
        }
    }
    if (host != nullptr) {
        // Copied before the header is overwritten, since the query parameter is built from the old
        // value.
        requestedHost = host->value;
        PLOG_DEBUG("find http header for Host:%s will replace to:%s", requestedHost.c_str(),
                   cdnHost_.c_str());
        host->value = cdnHost_;
    } else {
        request.headers.push_back(HeaderField{"Host", cdnHost_});
    }
    if (!requestedHost.empty()) {
        // The host came from the application: encoded so it cannot add
        // parameters or end the target.
        const std::string encoded = percentEncode(requestedHost);
        size_t question = request.uri.find('?');
        if (question != std::string::npos) {
            std::string query = request.uri.substr(question);
            // A trailing & is dropped so that it is not doubled: "/a?x=1&" with host h.com gives
            // "/a?x=1&host=h.com". Without a query, "/a" gives "/a?host=h.com".
            if (!query.empty() && query.back() == '&') {
                query.pop_back();
            }
            request.uri = request.uri.substr(0, question) + query + "&host=" + encoded;
        } else {
            request.uri += "?host=" + encoded;
        }
    }
}

// Handles one piece of the upload, which may hold part of a request or several in a row. The
// result tells how the piece ended: kComplete at the end of a request, kNeedMore inside one,
// kInvalid after an error. An empty piece returns kComplete and changes nothing.
int32_t HttpHostRewriter::rewriteHttpRequest(std::span<const uint8_t> buffer) {
    int32_t r = HttpRequestParser::kComplete;
    while (!buffer.empty()) {
        const bool inBody = inBody_;
        if (!inBody && !headRaw_.empty()) {
            PLOG_INFO("has half request object, need to parse with the half request.");
        }
        size_t parsedLength = 0;
        r = HttpRequestParser::parse(parser_, request_, buffer, parsedLength);
        PLOG_DEBUG("http parse result:%d parsedLength:%d buffer size:%d", r, static_cast<int>(parsedLength),
                   static_cast<int>(buffer.size()));
        if (inBody) {
            // The body and its framing go on unchanged as they come.
            if (r == HttpRequestParser::kNeedMore) {
                // The request does not end in this piece, so all of it belongs to the body.
                // parsedLength is past the end here and must not be used.
                emit(buffer);
                return r;
            }
            if (r != HttpRequestParser::kComplete) {
                PLOG_INFO("parsed error!");
                // The head is already out, so the failing bytes follow it unchanged. After the
                // reset the next piece is read as the start of a new request.
                emit(buffer);
                reset();
                return HttpRequestParser::kInvalid;
            }
            // Bytes after the end of the body may begin another request and need their own
            // rewriting, so they stay for the next round.
            emit(buffer.first(parsedLength));
            PLOG_INFO("http parse to request complete, parsedLength:%d", static_cast<int>(parsedLength));
            reset();
        } else if (r == HttpRequestParser::kNeedMore) {
            PLOG_INFO("parsed inCommpleted!");
            // The parser refuses a head above its bound, so this stays small.
            headRaw_.insert(headRaw_.end(), buffer.begin(), buffer.end());
            return r;
        } else if (r == HttpRequestParser::kInvalid) {
            PLOG_INFO("parsed error!");
            // Earlier pieces of this head were held back, not uploaded: they
            // go out raw in front of the bytes that failed.
            emit(headRaw_);
            emit(buffer);
            reset();
            return r;
        } else {
            // request_ holds the whole head even if it came in several pieces, so the raw copies
            // in headRaw_ are not sent in this case.
            rewrite(request_);
            const std::string head = request_.serialize();
            emit({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
            if (r == HttpRequestParser::kHeadComplete) {
                // The parser must not be reset here, as it holds the remaining length or the chunk
                // state of the body. The head has been sent, so its raw copy and the parsed
                // request can go.
                inBody_ = true;
                headRaw_.clear();
                request_ = Request();
                // If the piece ends right after the head, the caller learns that the request is
                // still unfinished.
                r = HttpRequestParser::kNeedMore;
            } else {
                PLOG_INFO("http parse to request complete, parsedLength:%d", static_cast<int>(parsedLength));
                reset();
            }
        }
        if (parsedLength == buffer.size()) {
            return r;
        }
        PLOG_INFO("after parse completed request, and remaining bytes:%s need to continue parsing.",
                  std::to_string(buffer.size() - parsedLength).c_str());
        // A piece of 300 bytes with a head of 120 leaves 180, which the next round treats as body
        // because inBody_ is now set.
        buffer = buffer.subspan(parsedLength);
    }
    return r;
}

std::vector<uint8_t> HttpHostRewriter::takeUpload() {
    // The bytes are moved out without copying, and out_ is empty afterwards, so a second call
    // returns nothing new.
    std::vector<uint8_t> out = std::move(out_);
    out_.clear();
    return out;
}

}  // namespace zvproxy
