#include "daemon/helper/codePages.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace zvproxy {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

struct CodeRange {
    uintptr_t begin = 0;   // the code's first byte in memory
    uintptr_t end = 0;     // one past its last
    uintptr_t offset = 0;  // the file offset of `begin`
    // The first byte, in memory and in the file, of the first segment after the code (0: none).
    uintptr_t nextBegin = 0;
    uintptr_t nextOffset = 0;
};

int findMainCode(struct dl_phdr_info* info, size_t, void* data) {
    auto* range = static_cast<CodeRange*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        if (range->end == 0 && (header.p_flags & PF_X) != 0) {
            range->begin = info->dlpi_addr + header.p_vaddr;
            range->end = range->begin + header.p_memsz;
            range->offset = header.p_offset;
        } else if (range->end != 0 && range->nextBegin == 0) {
            range->nextBegin = info->dlpi_addr + header.p_vaddr;
            range->nextOffset = header.p_offset;
        }
    }
    return 1;  // the first object is the executable
}

std::string errnoText(long negative) {
    return std::strerror(static_cast<int>(-negative));
}

#if defined(__x86_64__)
// While a part of the code is dropped, nothing in it may run: not even the
// libc's entry points, which are called through the procedure linkage table at
// the head of the code. So the drop's system calls are made by a function
// outside that part, with the system call instruction itself. There are two
// copies of it: one in a section of its own, which the linker places after the
// rest of the code (it drops the head), and one among the cold functions,
// which the linker places first (it drops the tail); `moveToHugePages` checks
// where each one lies. No sanitizer may instrument them: their checks are calls.
__attribute__((always_inline, no_sanitize("address", "undefined"))) inline long rawCall(long number, long a,
                                                                                        long b, long c,
                                                                                        long d) {
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

// Drops [begin, end) from this process's page tables (and, with `evict`, the
// file's pages no other process maps from the page cache), then touches one
// byte of each 2 MiB so that it is mapped again at once. 0, or the first
// failed call's -errno.
#define ZV_REMAP_CODE(name, where)                                                                          \
    __attribute__((section(where), noinline, no_sanitize("address", "undefined"), no_stack_protector)) long \
    name(uintptr_t begin, uintptr_t end, int fd, uintptr_t offset, bool evict) {                            \
        long result = rawCall(SYS_madvise, static_cast<long>(begin), static_cast<long>(end - begin),        \
                              MADV_DONTNEED, 0);                                                            \
        if (result == 0 && evict) {                                                                         \
            result = rawCall(SYS_fadvise64, fd, static_cast<long>(offset), static_cast<long>(end - begin),  \
                             POSIX_FADV_DONTNEED);                                                          \
        }                                                                                                   \
        for (uintptr_t page = begin; page < end; page += kHugePage) {                                       \
            (void)*reinterpret_cast<volatile const unsigned char*>(page);                                   \
        }                                                                                                   \
        return result;                                                                                      \
    }
ZV_REMAP_CODE(remapFromTail, "zv_kept_text")
ZV_REMAP_CODE(remapFromHead, ".text.unlikely.zv_kept_text")
#undef ZV_REMAP_CODE

using RemapFunction = long (*)(uintptr_t, uintptr_t, int, uintptr_t, bool);

bool inside(RemapFunction function, uintptr_t begin, uintptr_t end) {
    const auto at = reinterpret_cast<uintptr_t>(function);
    // A function's few hundred bytes: it must not reach into the range either.
    return at + 4096 > begin && at < end;
}

// Maps [begin, end) of the code on 2 MiB pages, running `remap` (which lies outside it); adds what it maps to
// `result` or says why not.
void moveRange(uintptr_t begin, uintptr_t end, uintptr_t offset, int fd, RemapFunction remap,
               CodePages::Result& result) {
    if (inside(remap, begin, end)) {
        result.note = "the code that maps it again lies inside it";
        return;
    }
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) {
        result.note = std::string("no huge pages for code: ") + std::strerror(errno);
        return;
    }
    // The mapping may hold more of the code than this range (FilePmdMapped is the mapping's): what it gains
    // counts.
    const auto* first = reinterpret_cast<const void*>(begin);
    const size_t before = CodePages::hugeBytesIn(first, end - begin);
    if (before >= end - begin) {
        return;  // mapped so at exec: the page cache holds the code in 2 MiB folios
    }
    // First as the page cache holds it (a daemon started before may have left it in 2 MiB folios), then read
    // anew.
    long call = remap(begin, end, fd, offset, false);
    size_t gained = call == 0 ? CodePages::hugeBytesIn(first, end - begin) - before : 0;
    if (call == 0 && gained < end - begin) {
        // Pages not yet written back (the file was just built or installed) cannot leave the cache.
        (void)fdatasync(fd);
        call = remap(begin, end, fd, offset, true);
        gained = call == 0 ? CodePages::hugeBytesIn(first, end - begin) - before : 0;
    }
    if (call != 0) {
        result.note = "the code could not be mapped again: " + errnoText(call);
    } else if (gained < end - begin) {
        result.note =
            "the kernel kept small pages (the file system keeps no large folios, or another process holds "
            "the pages)";
    }
}
#endif

}  // namespace

size_t CodePages::hugeBytesIn(const void* address, size_t length) {
    const auto from = reinterpret_cast<uintptr_t>(address);
    const uintptr_t to = from + length;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool counted = false;
    size_t total = 0;
    while (std::getline(smaps, line)) {
        uintptr_t begin = 0;
        uintptr_t end = 0;
        char mode[5] = {};
        // A mapping's first line: "begin-end mode offset device inode path"; its fields follow as "Name:
        // value".
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, mode) == 3) {
            counted = begin < to && from < end;
            continue;
        }
        unsigned long long kib = 0;
        if (counted && sscanf(line.c_str(), "FilePmdMapped: %llu kB", &kib) == 1) {
            total += static_cast<size_t>(kib) * 1024;
        }
    }
    return total;
}

CodePages::Result CodePages::moveToHugePages() {
    Result result;
#if defined(__x86_64__)
    CodeRange code;
    dl_iterate_phdr(findMainCode, &code);
    if (code.end <= code.begin) {
        result.note = "no code segment found";
        return result;
    }
    if ((code.begin - code.offset) % kHugePage != 0) {
        result.note = "the code is not laid out on 2 MiB boundaries";
        return result;
    }
    const uintptr_t bias = code.begin - code.offset;  // a byte's address less its file offset
    const uintptr_t head = (code.begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t tail = code.end & ~(kHugePage - 1);
    const uintptr_t last = code.end == tail ? tail : tail + kHugePage;
    result.hugeBytes = hugeBytesIn(reinterpret_cast<const void*>(head), last - head);
    if (result.hugeBytes >= last - head) {
        return result;  // moved already
    }
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.note = std::string("the executable cannot be read: ") + std::strerror(errno);
        return result;
    }
    // The whole 2 MiB pages of the code.
    if (head < tail) {
        moveRange(head, tail, head - bias, fd, remapFromTail, result);
    }
    // The code's last part, with the rest of its 2 MiB: the linker fills the file up to the next segment,
    // which begins on the next 2 MiB, so the mapping takes the file's filler after the code and no other
    // segment's byte.
    struct stat file {};
    if (last > tail && fstat(fd, &file) == 0 && static_cast<uintptr_t>(file.st_size) >= last - bias &&
        (code.nextBegin == 0 || (code.nextBegin >= last && code.nextOffset >= last - bias)) &&
        code.begin <= tail) {
        const uintptr_t mapped = (code.end + 4095) & ~uintptr_t{4095};
        void* filler = mapped < last
                           ? mmap(reinterpret_cast<void*>(mapped), last - mapped, PROT_READ | PROT_EXEC,
                                  MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, static_cast<off_t>(mapped - bias))
                           : reinterpret_cast<void*>(mapped);
        // Then the last part and its filler as one mapping of one file (the mapping of the code made at exec
        // and this one would stay apart, each too short for a 2 MiB page). The bytes are the same: code
        // running there goes on.
        if (filler == reinterpret_cast<void*>(mapped) &&
            mmap(reinterpret_cast<void*>(tail), last - tail, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED,
                 fd, static_cast<off_t>(tail - bias)) == reinterpret_cast<void*>(tail)) {
            moveRange(tail, last, tail - bias, fd, remapFromHead, result);
        } else if (filler != MAP_FAILED && filler != reinterpret_cast<void*>(mapped)) {
            munmap(filler, last - mapped);  // a kernel that took the address as a hint only
        }
    }
    close(fd);
    result.hugeBytes = hugeBytesIn(reinterpret_cast<const void*>(head), last - head);
    if (result.hugeBytes == 0 && result.note.empty()) {
        result.note = "the code holds no whole 2 MiB page";
    }
#else
    result.note = "not on this processor";
#endif
    return result;
}

}  // namespace zvproxy
