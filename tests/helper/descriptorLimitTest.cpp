#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/launchd/descriptorLimit.h"

namespace {

// A low soft limit under a higher hard one is raised to the hard limit; run
// in a child so that the test process keeps its own limits.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) {
        GTEST_SKIP() << "hard limit too low to lower the soft limit under it";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit low = limit;
        low.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
            ::_exit(2);
        }
        const rlim_t raised = zvproxy::raiseDescriptorLimit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        ::_exit(raised == limit.rlim_max && now.rlim_cur == limit.rlim_max ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The service unit gives the daemon room for many flow sockets.
TEST(DescriptorLimit, ServiceUnitRaisesTheLimit) {
    std::ifstream unit(ZV_LAUNCHD_DIR "/com.vorel.Pondrake.helper.service");
    ASSERT_TRUE(unit.is_open());
    std::string line;
    unsigned long value = 0;
    while (std::getline(unit, line)) {
        if (line.rfind("LimitNOFILE=", 0) == 0) {
            value = std::stoul(line.substr(12));
        }
    }
    EXPECT_GE(value, 65536u);
}

}  // namespace
