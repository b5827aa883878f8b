#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "daemon/common/rc.h"
#include "daemon/tun/exception.h"

namespace zvproxy {

// Something that knows how to undo what it did.
class DestructorBase : public RC<thread_unsafe_refcount> {
  public:
    using Ptr = RCPtr<DestructorBase>;
    virtual void destroy(std::ostream& os) = 0;
};

// One change to the machine; writes a readable account of itself to os.
class Action : public RC<thread_unsafe_refcount> {
  public:
    using Ptr = RCPtr<Action>;
    virtual void execute(std::ostream& os) = 0;
    virtual std::string to_string() const = 0;
};

// An ordered list of steps; as a revert list it runs at most once once armed.
class ActionList : public DestructorBase {
  public:
    using Ptr = RCPtr<ActionList>;

    void add(const Action::Ptr& action) {
        if (action)
            actions_.push_back(action);
    }
    // Runs every step; a step failing with a standard exception is written as
    // "action exception: ..." and the next one runs. Answers the number of
    // steps that failed, so that a caller can refuse to call the result a success.
    size_t execute(std::ostream& os);
    void destroy(std::ostream& os) override;

    bool enable_destroy = false;
    const std::vector<Action::Ptr>& actions() const { return actions_; }
    size_t size() const { return actions_.size(); }
    // The steps that failed in the last execute, each with its error's text.
    struct Failure {
        Action::Ptr action;
        std::string text;
    };
    const std::vector<Failure>& failures() const { return failures_; }

  private:
    std::vector<Action::Ptr> actions_;
    std::vector<Failure> failures_;
};

// Owns one file descriptor.
class ScopedFD {
  public:
    ScopedFD() = default;
    explicit ScopedFD(int fd) : fd_(fd) {}
    ScopedFD(const ScopedFD&) = delete;
    ScopedFD& operator=(const ScopedFD&) = delete;
    ScopedFD(ScopedFD&& o) noexcept : fd_(o.release()) {}
    ScopedFD& operator=(ScopedFD&& o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    virtual ~ScopedFD() { reset(); }

    int operator()() const { return fd_; }
    bool defined() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    bool reset(int fd = -1);

  protected:
    virtual void close_hook(int error_number) {}

  private:
    int fd_ = -1;
};

}  // namespace zvproxy
