/*
 * Decodes the first question name and the IPv4 answers of a DNS datagram, and can overwrite those
 * answers in place. The top bit of the third byte decides whether parse treats the data as a query
 * or a response. Responses are walked record by record: skipQuestions finds the start of the
 * answers, then decodeName measures each owner name so that the fixed fields behind it can be
 * read. No state is kept between calls.
 */
#include "daemon/divert/dnsParser.h"

#include <cstring>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {

constexpr size_t kHeaderLength = 12;

// Reads big-endian, so the bytes 01 2C give 300. There is no bounds check here: the caller must
// have made sure that at + 1 lies inside the data.
uint16_t readU16(std::span<const uint8_t> data, size_t at) {
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

bool isResponse(std::span<const uint8_t> data) {
    return (data[2] & 0x80) != 0;
}

// Appends one label and its dot; false once the name would pass the limit.
bool appendLabel(std::string& out, std::span<const uint8_t> label) {
    // The final dot is dropped at the end, so a name of exactly the limit
    // occupies one more character while it is being built.
    if (out.size() + label.size() + 1 > DnsParser::kMaxNameLength + 1) {
        return false;
    }
    out.append(reinterpret_cast<const char*>(label.data()), label.size());
    out.push_back('.');
    return true;
}

void dropFinalDot(std::string& out) {
    if (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
}

}  // namespace

// Checks only the count that matters for the direction: answers for a response, questions for a
// query. The limits are inclusive, so 50 answers pass and 51 do not. parse does not apply these
// limits, so a caller that wants them must call this first.
bool DnsParser::checkHeader(std::span<const uint8_t> datagram) const {
    if (datagram.size() < kHeaderLength) {
        return false;
    }
    if (isResponse(datagram)) {
        uint16_t answers = readU16(datagram, 6);
        if (answers > kMaxAnswers) {
            PLOG_DEBUG("answer count is:%d", answers);
            return false;
        }
        return true;
    }
    uint16_t questions = readU16(datagram, 4);
    if (questions > kMaxQuestions) {
        PLOG_DEBUG("question count is:%d", questions);
        return false;
    }
    return true;
}

bool DnsParser::decodeQuestionName(std::span<const uint8_t> message, size_t pos, size_t& consumed,
                                   std::string& out) const {
    out.clear();
    size_t at = pos;
    while (true) {
        if (at >= message.size()) {
            return false;
        }
        uint8_t length = message[at];
        if (length == 0) {
            ++at;
            break;
        }
        if ((length & 0xC0) == 0xC0) {
            return false;
        }
        // The length test must come first, because subspan requires the label to lie inside the
        // message.
        if (at + 1 + length > message.size() || !appendLabel(out, message.subspan(at + 1, length))) {
            return false;
        }
        at += 1 + length;
    }
    dropFinalDot(out);
    consumed = at - pos;
    return true;
}

bool DnsParser::decodeName(std::span<const uint8_t> message, size_t pos, size_t& consumed,
                           std::string& out) const {
    out.clear();
    size_t at = pos;
    bool jumped = false;
    int hops = 0;
    consumed = 0;
    while (true) {
        if (at >= message.size()) {
            return false;
        }
        uint8_t length = message[at];
        if (length == 0) {
            if (!jumped) {
                consumed = at + 1 - pos;
            }
            break;
        }
        // Two set top bits mark a pointer; the other 14 bits are an offset from the start of the
        // message. C0 0C gives 12, the first byte after the header.
        if ((length & 0xC0) == 0xC0) {
            if (at + 1 >= message.size()) {
                return false;
            }
            size_t offset = (static_cast<size_t>(length & 0x3F) << 8) | message[at + 1];
            // A pointer may lead back to itself or form a ring, so the hop count is what
            // guarantees an end: the 17th pointer fails. Offsets below 12 would read header bytes
            // as labels.
            if (offset < kHeaderLength || offset >= message.size() || ++hops > kMaxPointerHops) {
                return false;
            }
            // Only the first pointer fixes consumed, since the record continues right behind it
            // wherever the name goes on. For 3 www C0 0C that is 4 + 2 = 6 bytes.
            if (!jumped) {
                consumed = at + 2 - pos;
                jumped = true;
            }
            at = offset;
            continue;
        }
        if (at + 1 + length > message.size() || !appendLabel(out, message.subspan(at + 1, length))) {
            return false;
        }
        at += 1 + length;
    }
    dropFinalDot(out);
    return true;
}

bool DnsParser::skipQuestions(std::span<const uint8_t> datagram, size_t& pos, std::string* firstName) const {
    uint16_t questions = readU16(datagram, 4);
    for (uint16_t i = 0; i < questions; ++i) {
        std::string name;
        size_t consumed = 0;
        // The 4 extra bytes are the type and class that follow each question name.
        if (!decodeQuestionName(datagram, pos, consumed, name) || pos + consumed + 4 > datagram.size()) {
            return false;
        }
        if (i == 0 && firstName != nullptr) {
            *firstName = std::move(name);
        }
        pos += consumed + 4;
    }
    return true;
}

DnsMessage DnsParser::parse(std::span<const uint8_t> datagram) const {
    // Too short to tell the direction; the result is the default message, marked as a query with
    // an empty name.
    if (datagram.size() < kHeaderLength) {
        return DnsMessage{};
    }
    return isResponse(datagram) ? parseResponse(datagram) : parseQuery(datagram);
}

// Only the name of the first question is decoded; its type and class and any further questions are
// not looked at.
DnsMessage DnsParser::parseQuery(std::span<const uint8_t> datagram) const {
    DnsMessage message;
    message.isQuery = true;
    if (readU16(datagram, 4) == 0) {
        return message;
    }
    size_t consumed = 0;
    std::string name;
    if (!decodeQuestionName(datagram, kHeaderLength, consumed, name)) {
        PLOG_ERROR("decode dns question section failed");
        return message;
    }
    message.name = std::move(name);
    return message;
}

// Name and addresses are assigned only after the last record was walked, so a response that breaks
// off midway returns both empty rather than a partial list.
DnsMessage DnsParser::parseResponse(std::span<const uint8_t> datagram) const {
    DnsMessage message;
    message.isQuery = false;
    size_t pos = kHeaderLength;
    std::string firstName;
    if (!skipQuestions(datagram, pos, &firstName)) {
        PLOG_ERROR("decode question section in response failed");
        return message;
    }
    uint16_t answers = readU16(datagram, 6);
    std::vector<uint32_t> addresses;
    for (uint16_t i = 0; i < answers; ++i) {
        std::string owner;
        size_t consumed = 0;
        if (!decodeName(datagram, pos, consumed, owner)) {
            PLOG_ERROR("decode dns answer section failed, %s", owner.c_str());
            return message;
        }
        pos += consumed;
        // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4 and data length 2, which
        // puts the length at pos + 8.
        if (pos + 10 > datagram.size()) {
            PLOG_ERROR("decode dns answer section failed, %s", owner.c_str());
            return message;
        }
        uint16_t type = readU16(datagram, pos);
        uint16_t rdLength = readU16(datagram, pos + 8);
        if (pos + 10 + rdLength > datagram.size()) {
            PLOG_ERROR("decode dns answer section failed, %s", owner.c_str());
            return message;
        }
        // An A record whose data is not exactly four bytes carries no address.
        if (type == 1 && rdLength == 4) {
            uint32_t address = 0;
            // Copied byte for byte, so the value stays in network order and the source needs no
            // alignment.
            std::memcpy(&address, datagram.data() + pos + 10, 4);
            addresses.push_back(address);
        }
        // Records of other types, such as CNAME, are stepped over by their own length. An A record
        // advances by 10 + 4 = 14.
        pos += 10 + rdLength;
    }
    message.name = std::move(firstName);
    message.addresses = std::move(addresses);
    return message;
}

// Follows the same walk as parseResponse but writes as it goes. If a later record is malformed,
// the addresses already overwritten stay so and are included in the returned count. The datagram
// keeps its size, and a query is left untouched.
size_t DnsParser::replaceAddresses(std::span<uint8_t> datagram, uint32_t address) const {
    std::span<const uint8_t> view(datagram.data(), datagram.size());
    if (view.size() < kHeaderLength || !isResponse(view)) {
        return 0;
    }
    size_t pos = kHeaderLength;
    if (!skipQuestions(view, pos, nullptr)) {
        PLOG_ERROR("decode question section in response failed");
        return 0;
    }
    size_t rewritten = 0;
    uint16_t answers = readU16(view, 6);
    for (uint16_t i = 0; i < answers; ++i) {
        std::string owner;
        size_t consumed = 0;
        if (!decodeName(view, pos, consumed, owner) || pos + consumed + 10 > view.size()) {
            PLOG_ERROR("decode dns answer section failed, %s", owner.c_str());
            return rewritten;
        }
        pos += consumed;
        uint16_t type = readU16(view, pos);
        uint16_t rdLength = readU16(view, pos + 8);
        if (pos + 10 + rdLength > view.size()) {
            PLOG_ERROR("decode dns answer section failed, %s", owner.c_str());
            return rewritten;
        }
        if (type == 1 && rdLength == 4) {
            std::memcpy(datagram.data() + pos + 10, &address, 4);
            ++rewritten;
        }
        pos += 10 + rdLength;
    }
    return rewritten;
}

}  // namespace zvproxy
