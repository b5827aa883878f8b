/*
 * Runs a list of actions in order, recording failures instead of stopping at them, and closes the
 * descriptors that ScopedFD owns.
 */
#include "daemon/tun/action.h"

#include <unistd.h>
#include <cerrno>

namespace zvproxy {

size_t ActionList::execute(std::ostream& os) {
    failures_.clear();
    for (const auto& a : actions_) {
        try {
            a->execute(os);
        } catch (const std::exception& e) {
            failures_.push_back(Failure{a, e.what()});
            os << "action exception: " << e.what() << std::endl;
        }
    }
    return failures_.size();
}

void ActionList::destroy(std::ostream& os) {
    if (enable_destroy) {
        execute(os);
        enable_destroy = false;
    }
}

bool ScopedFD::reset(int fd) {
    bool ok = true;
    if (fd_ >= 0) {
        const int r = ::close(fd_);
        // errno is read only after a failed close, and before the hook's own calls can change it.
        close_hook(r == 0 ? 0 : errno);
        ok = r == 0;
    }
    fd_ = fd;
    return ok;
}

}  // namespace zvproxy
