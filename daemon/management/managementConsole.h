#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace zvproxy::console {

// The request side of the local management command: a blocking client that
// sends one command and prints what comes back. The engine listens on a Unix
// datagram socket (the default) or, for the loopback form, a UDP port on
// 127.0.0.1.

constexpr int kTimeoutSeconds = 2;
constexpr size_t kReceiveBuffer = 65535;
constexpr size_t kCommandBuffer = 64;

// A socket with the command sent, or -1 (the reason printed to err).
int sendManageCommand(const void* message, size_t length, uint16_t port, FILE* err = stderr);
int sendManageCommand(const void* message, size_t length, const std::string& socketPath, FILE* err = stderr);

// The header, one line per session, then "read messgae end: %d". Returns the
// number of sessions printed.
int printSessionList(int socket, FILE* out = stdout);

// Where the engine is: a UDP port when port is not 0, else the socket path.
struct Target {
    uint16_t port = 0;
    std::string socketPath;
};

int showSessionList(const Target& target, FILE* out = stdout, FILE* err = stderr);
// False when the level name does not fit into one command or the send failed.
bool setLogLevel(const Target& target, const std::string& level, FILE* err = stderr);
bool sendTextCommand(const Target& target, const std::string& text, FILE* err = stderr);

const char* protocolName(uint8_t protocol, char* buffer, size_t size);
char* formatSockAddr(const sockaddr* address, char* buffer, size_t size);
char* formatByteSize(uint64_t bytes, char* buffer, size_t size);
// Null for 0 seconds or a null buffer; the buffer needs 20 bytes.
char* formatLocalTime(uint32_t seconds, char* buffer, size_t size = 32);

struct SessionDescription {
    std::string area;
    std::string dnsInfo;
    std::string dstAddress;
    uint16_t mtu = 0;
    uint16_t proxyType = 0;
    bool natOpen = false;
    bool scramble = false;
    uint64_t connectTime = 0;
};
// Members of the document's "session" object; anything missing stays empty.
void parseSessionJson(const char* text, size_t length, SessionDescription& session);

}  // namespace zvproxy::console
