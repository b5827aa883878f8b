#pragma once

#include <cstddef>
#include <string>

namespace zvproxy {

// Settings of the traffic splitter that are not part of any document.
struct DivertSettings {
    // The only directory from which category and location files are opened
    // (and where the category file is deleted after it was read).
    std::string stagingDirectory = "/var/lib/com.vorel.Pondrake.helper/divert/";
    // Most addresses the route table remembers from DNS answers, the divert
    // command socket and its own lookups; the oldest go first.
    size_t learnedHostCapacity = 65536;
    // Most five-tuple rules made from DNS answers; the oldest go first.
    size_t learnedTupleRuleCapacity = 4096;
    // Most flows whose five-tuple decision is remembered.
    size_t flowCacheCapacity = 65536;
};

DivertSettings& divertSettings();

// A read-only descriptor for a file inside the staging directory. The path
// must be absolute and lie below the directory; no component may be "." or
// "..", and no link is followed below the directory itself. Anything else is
// refused with a log line. Returns -1 when refused or not openable; why gets
// the reason.
int openStagedFile(const std::string& path, std::string* why = nullptr);
// Deletes a file inside the staging directory with the same confinement.
bool removeStagedFile(const std::string& path);

// Owns a descriptor; closes it on scope exit.
class ScopedFd {
  public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }
    // A path through which libraries that take a path reopen the same file.
    std::string procPath() const;

  private:
    int m_fd;
};

}  // namespace zvproxy
