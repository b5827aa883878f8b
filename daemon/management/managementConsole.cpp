/*
 * Builds command datagrams, sends them to the loopback address or a Unix socket, and prints the
 * session list that comes back. Both transports end in one send step that returns the open
 * descriptor, which the caller reads the answer from or just closes. Timeouts are set before
 * anything is sent, so a silent engine cannot hold the console forever. The remaining functions
 * turn protocol numbers, addresses, sizes and times into text and read a session description from
 * JSON.
 */
#include "daemon/management/managementConsole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "daemon/proto/sessionInfo.pb.h"

namespace zvproxy::console {

namespace {

// The receive timeout is what ends printSessionList when the end marker never arrives: recv then
// returns -1.
bool setTimeouts(int fd, FILE* err) {
    timeval timeout{kTimeoutSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        std::fprintf(err, "%s.\n", std::strerror(errno));
        return false;
    }
    return true;
}

// Takes over fd: on failure it is closed here and -1 returned, on success it passes to the caller,
// who must close it.
int sendOn(int fd, const void* message, size_t length, const sockaddr* to, socklen_t toLength, FILE* err) {
    if (::sendto(fd, message, length, 0, to, toLength) <= 0 && length != 0) {
        std::fprintf(err, "send manage command failed! %s.\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int sendManageCommand(const void* message, size_t length, uint16_t port, FILE* err) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::fprintf(err, "create local socket failed!.\n");
        return -1;
    }
    if (!setTimeouts(fd, err)) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendOn(fd, message, length, reinterpret_cast<const sockaddr*>(&to), sizeof(to), err);
}

int sendManageCommand(const void* message, size_t length, const std::string& socketPath, FILE* err) {
    sockaddr_un to{};
    // A path as long as sun_path is refused as well, because the closing NUL, supplied by the
    // zeroed struct, needs a byte.
    if (socketPath.empty() || socketPath.size() >= sizeof(to.sun_path)) {
        std::fprintf(err, "management socket path unusable.\n");
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::fprintf(err, "create local socket failed!.\n");
        return -1;
    }
    if (!setTimeouts(fd, err)) {
        ::close(fd);
        return -1;
    }
    // An automatic abstract address, so that the engine can answer.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // Passing only the family's length makes Linux choose the abstract name. An unbound socket
    // would give the engine no address to reply to, and it drops a session list request without
    // one.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
        std::fprintf(err, "%s.\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, socketPath.data(), socketPath.size());
    return sendOn(fd, message, length, reinterpret_cast<const sockaddr*>(&to), sizeof(to), err);
}

namespace {

// A non-zero port takes precedence, and socketPath is then ignored.
int sendTo(const Target& target, const void* message, size_t length, FILE* err) {
    return target.port != 0 ? sendManageCommand(message, length, target.port, err)
                            : sendManageCommand(message, length, target.socketPath, err);
}

}  // namespace

int printSessionList(int socket, FILE* out) {
    std::fprintf(out, "%-10s %-22s %-15s %-20s %-10s %-10s %-20s\n", "Proto", "Dst Address", "Area",
                 "Connect Time", "NatOpen", "mtu", "Dns Info");
    std::vector<char> buffer(kReceiveBuffer);
    proxyProto::SessionInfos infos;
    int printed = 0;
    for (;;) {
        std::memset(buffer.data(), 0, buffer.size());
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        // The end marker is one byte and an empty table arrives as zero bytes, while a message
        // with even one entry takes at least two. A timeout gives -1 and ends the list as well.
        if (got < 2) {
            std::fprintf(out, "read messgae end: %d\n", static_cast<int>(got));
            break;
        }
        // Each part is a whole message and parsing replaces the previous content, so a bad part
        // costs only its own entries.
        if (!infos.ParseFromArray(buffer.data(), static_cast<int>(got))) {
            std::fprintf(out, "unreadable session list part of %d bytes\n", static_cast<int>(got));
            continue;
        }
        for (const auto& entry : infos.sessions()) {
            char when[32];
            const char* whenText = formatLocalTime(entry.connecttime(), when, sizeof(when));
            std::fprintf(out, "%-10s %-22s %-15s %-20s %-10d %-10d %-20s\n", entry.proto().c_str(),
                         entry.dstaddress().c_str(), entry.area().c_str(), whenText ? whenText : "",
                         entry.natopen() ? 1 : 0, static_cast<int>(entry.mtu()), entry.dnsinfo().c_str());
            ++printed;
        }
    }
    std::fflush(out);
    return printed;
}

int showSessionList(const Target& target, FILE* out, FILE* err) {
    const uint32_t command = 13;
    const int fd = sendTo(target, &command, sizeof(command), err);
    if (fd == -1) {
        std::fprintf(err, "send manage command failed! %s.\n", std::strerror(errno));
        return -1;
    }
    // The answer comes back on the socket that sent the command, so it stays open until the list
    // is read.
    const int printed = printSessionList(fd, out);
    ::close(fd);
    return printed;
}

bool setLogLevel(const Target& target, const std::string& level, FILE* err) {
    const uint32_t command = 21;
    // The four-byte number and the name together must fit in kCommandBuffer. The name follows
    // without a terminator; the datagram's length tells where it ends.
    if (level.empty() || level.size() > kCommandBuffer - sizeof(command)) {
        std::fprintf(err, "log level name must be 1 to %d bytes.\n", static_cast<int>(kCommandBuffer - 4));
        return false;
    }
    std::string message(reinterpret_cast<const char*>(&command), sizeof(command));
    message += level;
    const int fd = sendTo(target, message.data(), message.size(), err);
    if (fd == -1) {
        std::fprintf(err, "send manage command failed! %s.\n", std::strerror(errno));
        return false;
    }
    ::close(fd);
    // True means the datagram was sent, not that the engine accepted the level; no answer is read.
    return true;
}

bool sendTextCommand(const Target& target, const std::string& text, FILE* err) {
    if (text.size() > kCommandBuffer - 2) {
        std::fprintf(err, "text must be at most %d bytes.\n", static_cast<int>(kCommandBuffer - 2));
        return false;
    }
    std::string message(1, static_cast<char>(14));
    message += text;
    const int fd = sendTo(target, message.data(), message.size(), err);
    if (fd == -1) {
        std::fprintf(err, "send manage command failed! %s.\n", std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// Known protocols return a literal and leave buffer untouched. Others, such as 47, are written
// into buffer, so the result is valid only as long as buffer is.
const char* protocolName(uint8_t protocol, char* buffer, size_t size) {
    switch (protocol) {
        case 1:
            return "ICMP";
        case 6:
            return "TCP";
        case 17:
            return "UDP";
        default:
            std::snprintf(buffer, size, "%u", static_cast<unsigned>(protocol));
            return buffer;
    }
}

// Port 0 counts as no port and is left out: ::1 gives [::1], or [::1]:53 with port 53. The
// brackets keep the port apart from the colons of an IPv6 address. Families other than IPv4 and
// IPv6 give an asterisk.
char* formatSockAddr(const sockaddr* address, char* buffer, size_t size) {
    if (address == nullptr || buffer == nullptr || size == 0) {
        return nullptr;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        const int port = ntohs(v6->sin6_port);
        port == 0 ? std::snprintf(buffer, size, "[%s]", text)
                  : std::snprintf(buffer, size, "[%s]:%d", text, port);
    } else if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        const int port = ntohs(v4->sin_port);
        port == 0 ? std::snprintf(buffer, size, "%s", text)
                  : std::snprintf(buffer, size, "%s:%d", text, port);
    } else {
        std::snprintf(buffer, size, "*");
    }
    return buffer;
}

// Picks the unit by the exact byte count, then rounds to two decimals: 1536 gives 1.50K, 1023
// gives 1023.00 without a suffix, and 1048575 is still below the M limit and gives 1024.00K.
char* formatByteSize(uint64_t bytes, char* buffer, size_t size) {
    constexpr double kK = 1024.0;
    const double value = static_cast<double>(bytes);
    if (bytes < 1024ull) {
        std::snprintf(buffer, size, "%.2lf", value);
    } else if (bytes < 1024ull * 1024) {
        std::snprintf(buffer, size, "%.2lf%c", value / kK, 'K');
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(buffer, size, "%.2lf%c", value / (kK * kK), 'M');
    } else if (bytes >= 1024ull * 1024 * 1024 * 1024) {
        std::snprintf(buffer, size, "%.2lf%c", value / (kK * kK * kK * kK), 'T');
    } else {
        std::snprintf(buffer, size, "%.2lf%c", value / (kK * kK * kK), 'G');
    }
    return buffer;
}

// Returns null for 0, which counts as no time, and when the conversion fails, so callers must
// check before printing.
char* formatLocalTime(uint32_t seconds, char* buffer, size_t size) {
    if (seconds == 0 || buffer == nullptr) {
        return nullptr;
    }
    const time_t when = seconds;
    tm local{};
    if (::localtime_r(&when, &local) == nullptr) {
        return nullptr;
    }
    std::snprintf(buffer, size, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

void parseSessionJson(const char* text, size_t length, SessionDescription& session) {
    // Reset first, so every early return leaves the defaults rather than values of an earlier
    // parse.
    session = SessionDescription();
    if (text == nullptr) {
        return;
    }
    // Skips a UTF-8 byte order mark. The length shrinks with the pointer, or the parser would read
    // three bytes past the end.
    if (length >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        text += 3;
        length -= 3;
    }
    rapidjson::Document document;
    document.Parse(text, length);
    if (document.HasParseError() || !document.IsObject()) {
        return;
    }
    auto found = document.FindMember("session");
    if (found == document.MemberEnd() || !found->value.IsObject()) {
        return;
    }
    const auto& object = found->value;
    // A missing key or a value of another type leaves the default.
    auto textOf = [&](const char* key, std::string& into) {
        auto member = object.FindMember(key);
        if (member != object.MemberEnd() && member->value.IsString()) {
            into.assign(member->value.GetString(), member->value.GetStringLength());
        }
    };
    // 0 stands for missing, negative, fractional and non-numeric values alike.
    auto numberOf = [&](const char* key) -> uint64_t {
        auto member = object.FindMember(key);
        if (member != object.MemberEnd() && member->value.IsUint64()) {
            return member->value.GetUint64();
        }
        return 0;
    };
    textOf("area", session.area);
    textOf("dnsInfo", session.dnsInfo);
    textOf("dstAddress", session.dstAddress);
    session.mtu = static_cast<uint16_t>(numberOf("mtu"));
    session.proxyType = static_cast<uint16_t>(numberOf("proxyType"));
    // The two flags are read differently: isNatOpen counts only as the JSON literal true,
    // isScramble only as a number other than 0, so a literal true there gives false.
    auto nat = object.FindMember("isNatOpen");
    session.natOpen = nat != object.MemberEnd() && nat->value.IsTrue();
    auto scramble = object.FindMember("isScramble");
    session.scramble =
        scramble != object.MemberEnd() && scramble->value.IsNumber() && scramble->value.GetDouble() != 0;
    session.connectTime = numberOf("connectTime");
}

}  // namespace zvproxy::console
