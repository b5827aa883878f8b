#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace zvproxy {

// The helper's message channel: the latest message of each identifier, kept as
// "<identifier>.archive" in one directory. A write goes to a temporary name and
// is renamed into place, so a reader sees the old or the new message and the
// rename itself is the notification observers wait for.
//
// The directory is root:<group> 0750 and files are 0640, so only the daemon
// writes and only members of the group read. Files are opened relative to the
// directory with O_NOFOLLOW: a planted link is never followed.
class MessageChannel {
  public:
    // group: owner group of the directory and its files when it exists
    // (missing group: the files stay in the daemon's own group).
    explicit MessageChannel(std::string directory, std::string group = "pondrake");

    const std::string& directory() const { return m_directory; }

    // Replaces the message of the identifier. False when the identifier is not
    // a plain name or the write failed; nothing is renamed into place then.
    bool write(const std::string& identifier, const std::string& archive) const;
    // The stored message, or nothing.
    std::optional<std::string> read(const std::string& identifier) const;
    // Removes every stored message.
    void clear() const;

    // Letters, digits, '_', '-' and '.', not starting with '.'.
    static bool validIdentifier(const std::string& identifier);
    static std::string fileName(const std::string& identifier) { return identifier + ".archive"; }

  private:
    // Opens the directory (creating it and its parents when missing) and
    // puts its owner and mode right; -1 when it is not a real directory.
    int openDirectory() const;

    std::string m_directory;
    std::string m_group;
};

// Watches a channel directory and calls back with the identifier of every
// message renamed into place, on the watcher's own thread.
class MessageWatcher {
  public:
    using Callback = std::function<void(const std::string& identifier)>;

    MessageWatcher(std::string directory, Callback callback);
    ~MessageWatcher();
    MessageWatcher(const MessageWatcher&) = delete;
    MessageWatcher& operator=(const MessageWatcher&) = delete;

    // False when the directory cannot be watched.
    bool start(std::string* error = nullptr);
    void stop();

  private:
    void run();

    std::string m_directory;
    Callback m_callback;
    int m_inotify = -1;
    int m_wake = -1;
    std::thread m_thread;
};

}  // namespace zvproxy
