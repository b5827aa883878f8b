// The daemon's code moved onto 2 MiB pages at start, in a test program linked
// the way the daemon is (2 MiB segments).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "daemon/helper/codePages.h"

namespace zvproxy {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// The daemon's code is 2.8 MiB; this program's own would hold no whole 2 MiB
// page. Padding makes it as large, with this file's code, the procedure
// linkage table and the libraries' calls in the part that is dropped.
asm(".pushsection .text.zv_padding,\"ax\",@progbits\n.skip 0x280000, 0xcc\n.popsection");

// Work that runs through a good deal of code: sorting, strings, the stream library.
std::string someWork() {
    std::vector<int> numbers(5000);
    std::iota(numbers.begin(), numbers.end(), 0);
    std::reverse(numbers.begin(), numbers.end());
    std::sort(numbers.begin(), numbers.end());
    std::string text;
    for (int i = 0; i < 50; ++i) {
        text += std::to_string(numbers[static_cast<size_t>(i) * 100]) + ",";
    }
    return text;
}

// The program keeps running the same code, wherever its pages are; where the
// kernel gives no huge pages the result says why and nothing is dropped.
TEST(CodePages, TheCodeRunsTheSameBeforeAndAfterAndTheResultSaysWhereItIs) {
    const std::string before = someWork();
    const CodePages::Result result = CodePages::moveToHugePages();
    std::cout << "code on 2 MiB pages: " << result.hugeBytes / 1024 << " KiB"
              << (result.note.empty() ? "" : ", ") << result.note << "\n";
    EXPECT_EQ(someWork(), before);
    EXPECT_EQ(result.hugeBytes % kHugePage, 0u);
    if (result.note.empty()) {
        // The padded code spans two 2 MiB pages: the whole one and the last part, filled up.
        EXPECT_EQ(result.hugeBytes, 2 * kHugePage);
    } else {
        EXPECT_NE(result.note, "the code is not laid out on 2 MiB boundaries");
        EXPECT_NE(result.note, "the code holds no whole 2 MiB page");
    }
    // A second move finds the code where the first left it.
    const CodePages::Result again = CodePages::moveToHugePages();
    EXPECT_EQ(someWork(), before);
    EXPECT_GE(again.hugeBytes, result.hugeBytes);
}

// The reading of /proc/self/smaps: a file mapped with huge pages asked for
// before it is read counts its 2 MiB folios (where the file system keeps large
// folios), an anonymous page and an address nothing maps count none.
TEST(CodePages, HugeBytesAtCountsTheMappingThatHoldsTheAddress) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zv-code-pages-" + std::to_string(getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(1 << 20, '\x90');
        for (int i = 0; i < 6; ++i) {
            out << block;
        }
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Written pages leave the cache only once they are on the disk.
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    const size_t length = 4 * kHugePage / 2;  // 4 MiB
    void* reserve = mmap(nullptr, length + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserve, MAP_FAILED);
    auto* aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(reserve) + kHugePage - 1) &
                                                     ~(uintptr_t{kHugePage} - 1));
    ASSERT_NE(mmap(aligned, length, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), MAP_FAILED);
    const bool asked = madvise(aligned, length, MADV_HUGEPAGE) == 0;
    unsigned sum = 0;
    for (size_t at = 0; at < length; at += 4096) {
        sum += *static_cast<volatile unsigned char*>(aligned + at);
    }
    EXPECT_EQ(sum, 0x90u * (length / 4096));
    const size_t huge = CodePages::hugeBytesIn(aligned + 12345, 1);
    std::cout << "a file mapped with huge pages asked for: " << huge / 1024 << " KiB on 2 MiB pages\n";
    EXPECT_LE(huge, length);
    EXPECT_EQ(huge % kHugePage, 0u);
    if (!asked) {
        EXPECT_EQ(huge, 0u);
    }

    void* small = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(small, MAP_FAILED);
    *static_cast<volatile char*>(small) = 1;
    EXPECT_EQ(CodePages::hugeBytesIn(small, 4096), 0u);
    munmap(small, 4096);
    munmap(reserve, length + kHugePage);
    EXPECT_EQ(CodePages::hugeBytesIn(reserve, 1), 0u);
    close(fd);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace zvproxy
