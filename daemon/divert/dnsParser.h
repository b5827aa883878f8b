#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zvproxy {

struct DnsMessage {
    bool isQuery = true;
    // First question's name, labels joined by ".", no trailing dot; empty for
    // the root name or when the message could not be decoded.
    std::string name;
    // A-record addresses in network byte order, in answer order.
    std::vector<uint32_t> addresses;
};

// Reads the question name and A records of a DNS datagram (UDP payload).
// Every read is checked against the datagram; nothing is thrown.
class DnsParser {
  public:
    static constexpr size_t kMaxNameLength = 127;
    static constexpr uint16_t kMaxQuestions = 4;
    static constexpr uint16_t kMaxAnswers = 50;
    // A name may follow at most this many compression pointers.
    static constexpr int kMaxPointerHops = 16;

    bool checkHeader(std::span<const uint8_t> datagram) const;
    DnsMessage parse(std::span<const uint8_t> datagram) const;
    // Overwrites the RDATA of every A record of a response whose RDLENGTH is
    // 4 with address (network byte order). Returns how many were rewritten.
    size_t replaceAddresses(std::span<uint8_t> datagram, uint32_t address) const;

    // One name at pos, compression pointers allowed. consumed is what the
    // name occupies at pos. out receives what was decoded, also on failure.
    bool decodeName(std::span<const uint8_t> message, size_t pos, size_t& consumed, std::string& out) const;
    // A question name: no compression pointer.
    bool decodeQuestionName(std::span<const uint8_t> message, size_t pos, size_t& consumed,
                            std::string& out) const;

  private:
    DnsMessage parseQuery(std::span<const uint8_t> datagram) const;
    DnsMessage parseResponse(std::span<const uint8_t> datagram) const;
    // Walks past the questions; pos ends at the answer section.
    bool skipQuestions(std::span<const uint8_t> datagram, size_t& pos, std::string* firstName) const;
};

}  // namespace zvproxy
