#pragma once

#include <cstddef>
#include <string>

namespace zvproxy {

// The daemon's own machine code on 2 MiB pages.
//
// The engine's thread sleeps between a game's datagrams; each wake-up walks a
// few hundred kilobytes of our code spread over the executable, and after a
// sleep of a few milliseconds the processor has forgotten where those pages
// are: every 4 KiB page the walk touches costs a page-table walk of its own
// (two-level on a virtual machine). On 2 MiB pages the same walk touches one
// or two pages.
//
// The executable is linked with its segments on 2 MiB boundaries (see the
// daemon's CMakeLists.txt), so that the 2 MiB-aligned part of its code maps
// whole folios of the file. `moveToHugePages` marks that part for huge pages
// and maps it again from the page cache: where the cache already holds the
// file's code in 2 MiB folios (a daemon started before), they are mapped as
// they are; otherwise the code's small pages are dropped from the cache (those
// no other process maps) and read again, which the kernel does in 2 MiB
// folios once the mapping asks for huge pages and the file system keeps large
// folios. Where any of it is missing (another kernel or file system, the code
// not aligned, a page still held) the code stays on small pages, as before:
// nothing else changes.
//
// Call it first thing in main, while the process has one thread: for the
// moment the code is dropped, no other thread may run it.
class CodePages {
  public:
    struct Result {
        // The part of the code now mapped on 2 MiB pages (FilePmdMapped of its mapping).
        size_t hugeBytes = 0;
        // Why it is not more, when it is not: for the daemon's log.
        std::string note;
    };

    static Result moveToHugePages();

    // FilePmdMapped, in bytes, of the mappings that hold any of [address, address + length)
    // (/proc/self/smaps).
    static size_t hugeBytesIn(const void* address, size_t length);
};

}  // namespace zvproxy
