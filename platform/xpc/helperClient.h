#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zvproxy::xpc {

// The client side of the helper protocol, for the app and helperctl. One call
// at a time; each waits for its own reply. A reply of null (nothing stored for
// getMessage:reply:) is dropped and the call answers nothing, as an unanswered
// call would.
class HelperClient {
  public:
    struct Options {
        std::string socketPath = "/run/com.vorel.Pondrake.helper/helper.sock";
        // The server must be root before anything is sent.
        bool requireRootServer = true;
        std::chrono::milliseconds timeout{10000};
    };

    explicit HelperClient(Options options);
    ~HelperClient();
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    bool connect(std::string* error = nullptr);
    void close();
    bool connected() const { return m_fd >= 0; }

    // argsJson: a JSON array. Answers the JSON text of the reply value, or
    // nothing on time-out, a closed connection or a null reply.
    std::optional<std::string> call(const std::string& method, const std::string& argsJson);

    std::optional<std::string> getVersion();
    std::optional<std::string> getVpnGw4Address();
    // The two documents as JSON object texts.
    std::optional<std::string> startConfig(const std::string& startJson, const std::string& divertJson);
    std::optional<std::string> disconnect();
    // The message as a JSON object text.
    std::optional<std::string> getMessage(const std::string& identifier);

    const std::string& lastError() const { return m_error; }

  private:
    std::optional<std::string> callText(const std::string& method, const std::string& argsJson);

    Options m_options;
    int m_fd = -1;
    int64_t m_nextId = 1;
    std::string m_pending;
    std::string m_error;
};

}  // namespace zvproxy::xpc
