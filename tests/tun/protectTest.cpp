#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/protect/socketProtect.h"

using namespace zvproxy;

// The namespace test shows a protected socket leaving by the uplink; here the
// failure paths, which must never pass a socket as protected.
TEST(SocketProtect, FailsWithoutAnInterfaceOrOnAnUnknownOne) {
    BindToDeviceProtector p;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::string err;
    EXPECT_FALSE(p.protect(fd, &err));
    EXPECT_EQ(err, "no physical interface known");
    p.set_interface("zvnosuchif0");
    EXPECT_FALSE(p.protect(fd, &err));
    EXPECT_EQ(err.rfind("SO_BINDTODEVICE zvnosuchif0: ", 0), 0u);
    if (::getuid() == 0) {
        p.set_interface("lo");
        EXPECT_TRUE(p.protect(fd, &err)) << err;
    }
    ::close(fd);
    EXPECT_FALSE(make_protect_hook()(-1, true));
}
