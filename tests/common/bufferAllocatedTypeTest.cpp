/*
 * Checks the byte buffers, the frame geometry that decides their sizes, and the factories that
 * join the two. Many buffer tests start from makeBuffer, then move the borders between head room,
 * data and tail room and compare offset, size and capacity with numbers worked out by hand. The
 * frame tests follow a packet size from frameInit through the shared capacity to the aligned head
 * room that prepare gives a buffer. The last tests take buffers from the factories, whose frame is
 * one object shared by the process, so they read it and leave it unchanged. Misuse is expected to
 * end in a BufferException whose status tells which bound was hit.
 */
#include "daemon/common/bufferAllocatedType.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/common/bufferException.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/frame.h"

namespace zvproxy {
namespace {

// A buffer of capacity 64 with offset 16 and 8 data bytes 0..7.
BufferAllocated makeBuffer(uint32_t flags = 0) {
    BufferAllocated buf(64, flags);
    // The head room has to be set before the bytes are pushed, because set_headroom also drops the
    // data. With BUF_FULL_SIZE the buffer starts at size 64, and this call is what empties it
    // again.
    buf.set_headroom(16);
    for (unsigned char i = 0; i < 8; ++i) {
        buf.push_back(i);
    }
    return buf;
}

// Snapshot of the three numbers that place the data inside the storage. Taken before and after a
// failing call, it shows whether the call moved anything.
struct Geometry {
    size_t offset;
    size_t size;
    size_t capacity;
};

Geometry geometryOf(const BufferAllocated& buf) {
    return {buf.offset(), buf.size(), buf.capacity()};
}

// Builds the string from pointer and length, so zero bytes in the data are kept. The first byte
// makeBuffer writes is 0, and a C string would end there.
std::string bytes(const BufferAllocated& buf) {
    return std::string(reinterpret_cast<const char*>(buf.c_data()), buf.size());
}

// Pins the numbers as well as the names, since later tests compare with bare numbers such as 1 and
// 3. Statuses 0 to 12 have a name; 13 and the largest 32-bit value stand for the rest and share
// one placeholder text.
TEST(BufferExceptionTest, EveryStatusHasItsName) {
    const std::vector<std::pair<uint32_t, std::string>> table = {
        {0, "buffer_full"},          {1, "buffer_headroom"},
        {2, "buffer_underflow"},     {3, "buffer_overflow"},
        {4, "buffer_offset"},        {5, "buffer_index"},
        {6, "buffer_const_index"},   {7, "buffer_push_front_headroom"},
        {8, "buffer_no_reset_impl"}, {9, "buffer_pop_back"},
        {10, "buffer_set_size"},     {11, "buffer_range"},
        {12, "buffer_alloc"},        {13, "buffer_???"},
        {0xFFFFFFFFu, "buffer_???"},
    };
    for (const auto& [status, name] : table) {
        BufferException e(status);
        // The status is kept as given even when it has no name, so 13 still reads back as 13.
        EXPECT_EQ(e.status(), status);
        EXPECT_EQ(std::string(e.what()), name) << status;
    }
    EXPECT_EQ(BufferException::buffer_set_size, 10u);
}

// Each bound violation throws its status and leaves the buffer exactly as it was.
TEST(BufferAllocatedTypeTest, BoundViolationsThrowTheirStatusAndChangeNothing) {
    struct Case {
        const char* what;
        uint32_t status;
        std::function<void(BufferAllocated&)> op;
    };
    // Most requests are one past what makeBuffer allows: offset 16, size 8 and capacity 64 leave
    // 16 bytes in front, 48 after the offset and 40 behind the data. set_offset(57) fails because
    // 57 + 8 = 65, and range(4, 5) because 4 + 5 = 9 is above 8. The wrapping size is different:
    // 24 + (SIZE_MAX - 10) wraps round to 13, which would look like a fit if the sum were compared
    // with the capacity.
    const std::vector<Case> cases = {
        {"prepend beyond the head room", BufferException::buffer_headroom, [](auto& b) { b.prepend(17); }},
        {"set_headroom beyond the capacity", BufferException::buffer_headroom,
         [](auto& b) { b.set_headroom(65); }},
        {"advance beyond the data", BufferException::buffer_overflow, [](auto& b) { b.advance(9); }},
        {"set_size beyond the room after the offset", BufferException::buffer_set_size,
         [](auto& b) { b.set_size(49); }},
        {"append beyond the tail room, not growable", BufferException::buffer_full,
         [](auto& b) {
             std::array<unsigned char, 41> more{};
             b.append(more.data(), more.size());
         }},
        {"write_alloc beyond the tail room", BufferException::buffer_full,
         [](auto& b) { b.write_alloc(41); }},
        {"append of a size that would wrap", BufferException::buffer_full,
         [](auto& b) { b.write_alloc(SIZE_MAX - 10); }},
        {"read more than the data", BufferException::buffer_underflow,
         [](auto& b) {
             std::array<unsigned char, 9> out{};
             b.read(out.data(), out.size());
         }},
        {"index past the data", BufferException::buffer_index, [](auto& b) { (void)b[8]; }},
        {"const index past the data", BufferException::buffer_const_index,
         [](auto& b) { (void)static_cast<const BufferAllocated&>(b)[8]; }},
        {"set_offset leaving no room for the data", BufferException::buffer_offset,
         [](auto& b) { b.set_offset(57); }},
        {"range past the data", BufferException::buffer_range, [](auto& b) { b.range(4, 5); }},
    };
    for (const auto& c : cases) {
        // A new buffer for every case keeps the cases independent: one that wrongly changed its
        // buffer cannot upset the next.
        BufferAllocated buf = makeBuffer();
        Geometry before = geometryOf(buf);
        std::string data = bytes(buf);
        try {
            c.op(buf);
            // ADD_FAILURE does not leave the test, so the geometry checks below and the remaining
            // cases still run.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const BufferException& e) {
            EXPECT_EQ(e.status(), c.status) << c.what;
        }
        Geometry after = geometryOf(buf);
        EXPECT_EQ(after.offset, before.offset) << c.what;
        EXPECT_EQ(after.size, before.size) << c.what;
        EXPECT_EQ(after.capacity, before.capacity) << c.what;
        EXPECT_EQ(bytes(buf), data) << c.what;
    }
}

TEST(BufferAllocatedTypeTest, EmptyBufferOperationsThrow) {
    struct Case {
        const char* what;
        uint32_t status;
        std::function<void(BufferAllocated&)> op;
    };
    // The buffer has offset 0 and size 0, so push_front fails for lack of head room although all
    // 32 bytes are free behind it. Both forms of front report buffer_index, whereas the const form
    // of operator[] has a status of its own.
    const std::vector<Case> cases = {
        {"first byte of an empty buffer", BufferException::buffer_index, [](auto& b) { (void)b.front(); }},
        {"const first byte of an empty buffer", BufferException::buffer_index,
         [](auto& b) { (void)static_cast<const BufferAllocated&>(b).front(); }},
        {"pop_back of an empty buffer", BufferException::buffer_pop_back, [](auto& b) { b.pop_back(); }},
        {"push_front without head room", BufferException::buffer_push_front_headroom,
         [](auto& b) { b.push_front(1); }},
        {"advance of an empty buffer", BufferException::buffer_overflow, [](auto& b) { b.advance(1); }},
    };
    for (const auto& c : cases) {
        BufferAllocated buf(32, 0);
        try {
            c.op(buf);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const BufferException& e) {
            EXPECT_EQ(e.status(), c.status) << c.what;
        }
    }
}

// Walks the data start back and forth in one buffer, so the steps depend on each other: 16, then
// 12 after a 4-byte prepend, 16 again after advance(4), and 0 after prepend(16).
TEST(BufferAllocatedTypeTest, HeadAndTailRoomMoveWithPrependAppendAdvance) {
    BufferAllocated buf = makeBuffer();
    EXPECT_EQ(buf.headroom(), 16u);
    EXPECT_EQ(buf.tailroom(), 64u - 16u - 8u);

    unsigned char header[4] = {0xA, 0xB, 0xC, 0xD};
    buf.prepend(header, sizeof header);
    EXPECT_EQ(buf.offset(), 12u);
    EXPECT_EQ(buf.size(), 12u);
    EXPECT_EQ(buf[0], 0xA);
    EXPECT_EQ(buf[4], 0);
    // The header was written in place: the data bytes did not move.
    EXPECT_EQ(buf.c_data() + 4, buf.c_data_raw() + 16);

    // Advance gives the four header bytes back to the head room, which is why the full 16 bytes
    // can be claimed next.
    buf.advance(4);
    EXPECT_EQ(buf.offset(), 16u);
    EXPECT_EQ(buf.front(), 0);

    // The whole head room and the whole tail room can be used.
    buf.prepend(16);
    EXPECT_EQ(buf.offset(), 0u);
    // The size is now 16 + 8 = 24, so the tail room is still 64 - 24 = 40 and the append ends
    // exactly at the capacity.
    std::vector<unsigned char> fill(buf.tailroom(), 0x5A);
    buf.append(fill.data(), fill.size());
    EXPECT_EQ(buf.size(), 64u);
    EXPECT_EQ(buf.tailroom(), 0u);
    EXPECT_EQ(buf.pop_back(), 0x5A);
}

// The limit is capacity minus offset: 100 - 30 = 70 is accepted and 71 is refused. A head room
// equal to the whole capacity is legal too, and leaves a buffer that can hold nothing but size 0.
TEST(BufferAllocatedTypeTest, SetSizeAcceptsExactlyTheRoomAfterTheOffset) {
    BufferAllocated buf(100, 0);
    buf.set_headroom(30);
    buf.set_size(70);
    EXPECT_EQ(buf.size(), 70u);
    EXPECT_THROW(buf.set_size(71), BufferException);
    buf.set_headroom(100);
    buf.set_size(0);
    EXPECT_EQ(buf.max_size(), 0u);
}

TEST(BufferAllocatedTypeTest, ReadCopiesAndConsumes) {
    BufferAllocated buf = makeBuffer();
    std::array<unsigned char, 3> out{};
    // Reading moves the data start past the bytes handed out: three bytes take the offset from 16
    // to 19 and the size from 8 to 5.
    buf.read(out.data(), out.size());
    EXPECT_EQ(out, (std::array<unsigned char, 3>{0, 1, 2}));
    EXPECT_EQ(buf.size(), 5u);
    EXPECT_EQ(buf.offset(), 19u);
}

TEST(BufferAllocatedTypeTest, InitFlags) {
    BufferAllocated zeroed(48, BUF_ZERO_ON_ALLOC);
    // A new buffer has size 0 and indexing is checked against the size, so the storage must be
    // declared as data before its zeros can be looked at.
    zeroed.set_size(48);
    for (size_t i = 0; i < 48; ++i) {
        ASSERT_EQ(zeroed[i], 0) << i;
    }

    BufferAllocated full(20, BUF_FULL_SIZE);
    EXPECT_EQ(full.size(), 20u);
    EXPECT_EQ(full.offset(), 0u);
    EXPECT_EQ(full.flags(), static_cast<uint32_t>(BUF_FULL_SIZE));

    // Same capacity: the storage is kept (and zero-filled when asked).
    BufferAllocated reused = makeBuffer();
    const unsigned char* storage = reused.c_data_raw();
    // The old offset of 16 does not survive init: a size of 64 in a capacity of 64 is possible
    // only from offset 0.
    reused.init(64, BUF_ZERO_ON_ALLOC | BUF_FULL_SIZE);
    EXPECT_EQ(reused.c_data_raw(), storage);
    EXPECT_EQ(reused.size(), 64u);
    EXPECT_EQ(reused[16], 0);

    // With capacity 0 no storage is allocated, whatever the flags ask for, so the data pointer is
    // null.
    BufferAllocated none(0, BUF_ZERO_ON_ALLOC | BUF_FULL_SIZE);
    EXPECT_EQ(none.c_data_raw(), nullptr);
    EXPECT_EQ(none.size(), 0u);
}

// When the capacity suffices, reset ignores its arguments altogether: data, offset and even the
// flags stay. Callers cannot rely on it to empty a buffer. At 65, one above the capacity, the
// buffer is set up anew, takes the new flags and loses its data.
TEST(BufferAllocatedTypeTest, ResetReinitialisesOnlyWhenTooSmall) {
    BufferAllocated buf = makeBuffer(BUF_FULL_SIZE);
    // BUF_FULL_SIZE does not refill the buffer here: set_headroom drops the eight bytes, and the
    // single push_back below gives size 1.
    buf.set_headroom(16);
    buf.push_back(7);
    buf.reset(64, BUF_ZERO_ON_ALLOC);
    EXPECT_EQ(buf.capacity(), 64u);
    EXPECT_EQ(buf.offset(), 16u);
    EXPECT_EQ(buf.size(), 1u);
    EXPECT_EQ(buf.flags(), static_cast<uint32_t>(BUF_FULL_SIZE));

    buf.reset(65, BUF_ZERO_ON_ALLOC);
    EXPECT_EQ(buf.capacity(), 65u);
    EXPECT_EQ(buf.offset(), 0u);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.flags(), static_cast<uint32_t>(BUF_ZERO_ON_ALLOC));
}

TEST(BufferAllocatedTypeTest, GrowableAppendKeepsDataAtItsOffset) {
    BufferAllocated buf = makeBuffer(BUF_GROWABLE | BUF_ZERO_ON_FREE);
    std::vector<unsigned char> more(100, 0x77);
    buf.append(more.data(), more.size());
    // max(2 x 64, 16 + 8 + 100)
    EXPECT_EQ(buf.capacity(), 128u);
    EXPECT_EQ(buf.offset(), 16u);
    EXPECT_EQ(buf.size(), 108u);
    // Index 7 is the last byte from before the growth and index 107 the last one appended, so both
    // ends of the joined data are checked in the new storage.
    EXPECT_EQ(buf[7], 7);
    EXPECT_EQ(buf[107], 0x77);

    // The need is now 16 + 108 + 200 = 324, above twice the capacity (256), so the exact need wins
    // over doubling.
    buf.append(std::vector<unsigned char>(200, 1));
    EXPECT_EQ(buf.capacity(), 16u + 108u + 200u);
}

TEST(BufferAllocatedTypeTest, GrowWithoutGrowableFlag) {
    BufferAllocated empty;
    empty.grow(0);  // max(2 x 0, 0) is not above the capacity: nothing to do
    EXPECT_EQ(empty.capacity(), 0u);
    // Growing always aims at twice the capacity at least, so even a small
    // need fails on a buffer that may not grow.
    BufferAllocated buf(10, 0);
    try {
        // The target is max(2 x 10, 5) = 20, above the capacity of 10, so the call is refused
        // although 5 bytes would have fitted.
        buf.grow(5);
        FAIL() << "no exception";
    } catch (const BufferException& e) {
        EXPECT_EQ(e.status(), BufferException::buffer_full);
    }
}

TEST(BufferAllocatedTypeTest, MoveTakesStorageWithoutCopying) {
    BufferAllocated src = makeBuffer(BUF_ZERO_ON_ALLOC);
    const unsigned char* storage = src.c_data_raw();
    // The target starts with storage and flags of its own, to show that move replaces both and
    // does not merge them.
    BufferAllocated dst(16, 0);
    dst.move(src);
    EXPECT_EQ(dst.c_data_raw(), storage);
    EXPECT_EQ(dst.offset(), 16u);
    EXPECT_EQ(dst.size(), 8u);
    EXPECT_EQ(dst.capacity(), 64u);
    EXPECT_EQ(dst.flags(), static_cast<uint32_t>(BUF_ZERO_ON_ALLOC));
    // The source must let go of the storage completely; a pointer left in it would give the same
    // block two owners.
    EXPECT_EQ(src.c_data_raw(), nullptr);
    EXPECT_EQ(src.offset(), 0u);
    EXPECT_EQ(src.size(), 0u);
    EXPECT_EQ(src.capacity(), 0u);

    BufferAllocated moved(std::move(dst));
    EXPECT_EQ(moved.c_data_raw(), storage);
    // Reading a moved-from object is deliberate here: the move constructor has to leave the same
    // empty state as move().
    EXPECT_EQ(dst.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(BufferAllocatedTypeTest, CopyIsDeepAndHasItsOwnCount) {
    BufferPtr original(new BufferAllocated(makeBuffer()));
    BufferPtr copy(new BufferAllocated(*original));
    // The count belongs to the object, so it must not be copied with the contents. A copy that
    // took over the original's count of 1 would show 2 once its own pointer was added.
    EXPECT_EQ(copy->use_count(), 1u);
    EXPECT_NE(copy->c_data_raw(), original->c_data_raw());
    EXPECT_EQ(bytes(*copy), bytes(*original));
    EXPECT_EQ(copy->offset(), original->offset());
    (*copy)[0] = 0xEE;
    EXPECT_EQ((*original)[0], 0);
}

TEST(BufferAllocatedTypeTest, ViewOverForeignStorageCannotGrow) {
    std::array<unsigned char, 8> storage{1, 2, 3, 4, 5, 6, 7, 8};
    // The last argument makes the existing bytes count as data, hence size 8 at once. The view
    // works on the array itself, which must outlive it.
    BufferType<unsigned char> view(storage.data(), storage.size(), true);
    EXPECT_EQ(view.size(), 8u);
    view.advance(2);
    EXPECT_EQ(view.front(), 3);
    // The two bytes freed by advance lie in front of the data. They are head room and do not help
    // push_back: the tail room is 8 - 2 - 6 = 0.
    EXPECT_THROW(view.push_back(9), BufferException);
}

// --- frame geometry ---------------------------------------------------------

TEST(FrameTest, EngineFrameContexts) {
    // All 18 contexts end up with the capacity of the largest one. Context 16 needs 16 + 8192 +
    // 512 = 8720, while the first sixteen would need just 528 + 2048 + 512 = 3088. The adjusted
    // head room is the head room plus one alignment block of 16, which leaves space to shift the
    // data start.
    FramePtr frame = frameInit(true, 1500, 65535);
    struct Row {
        size_t index;
        uint64_t headroom, payload, tailroom, alignAdjust, adjustedHeadroom;
    };
    std::vector<Row> rows;
    for (size_t i = 0; i < 16; ++i) {
        uint64_t adjust = i == 4 ? 1 : i == 5 ? 3 : 0;
        rows.push_back({i, 512, 2048, 512, adjust, 528});
    }
    rows.push_back({16, 0, 8192, 512, 0, 16});
    rows.push_back({17, 0, 0, 0, 0, 16});
    for (const Row& r : rows) {
        const FrameContext& c = (*frame)[r.index];
        EXPECT_EQ(c.headroom, r.headroom) << r.index;
        EXPECT_EQ(c.payload, r.payload) << r.index;
        EXPECT_EQ(c.tailroom, r.tailroom) << r.index;
        EXPECT_EQ(c.alignAdjust, r.alignAdjust) << r.index;
        EXPECT_EQ(c.alignBlock, 16u) << r.index;
        EXPECT_EQ(c.bufferFlags, 0u) << r.index;
        EXPECT_EQ(c.adjustedHeadroom, r.adjustedHeadroom) << r.index;
        EXPECT_EQ(c.adjustedCapacity, 8720u) << r.index;
    }
    // There are 18 contexts, 0 to 17, so 18 is the first index out of range.
    EXPECT_THROW((void)(*frame)[18], std::out_of_range);
}

TEST(FrameTest, PayloadFollowsTheTunMtu) {
    struct Case {
        bool alignOn;
        uint64_t mtu, control;
        uint64_t payload, controlPayload, capacity;
    };
    // The payload is the MTU plus 512 but at least 2048: 1536 still gives 2048, 1537 gives 2049
    // and 9000 gives 9512. The control context takes the smaller of that and the control size, as
    // the last row shows with 1400. The capacity comes from context 16, whose payload is four
    // times the normal one, plus 512 and 16.
    const std::vector<Case> cases = {
        {true, 1500, 65535, 2048, 2048, 8720},           {true, 1536, 65535, 2048, 2048, 8720},
        {true, 1537, 65535, 2049, 2049, 4 * 2049 + 528}, {true, 0, 65535, 2048, 2048, 8720},
        {true, 9000, 1400, 9512, 1400, 4 * 9512 + 528},
    };
    for (const Case& c : cases) {
        FramePtr frame = frameInit(c.alignOn, c.mtu, c.control);
        EXPECT_EQ((*frame)[0].payload, c.payload) << c.mtu;
        EXPECT_EQ((*frame)[kFrameControlContext].payload, c.controlPayload) << c.mtu;
        for (size_t i = 0; i < Frame::kContexts; ++i) {
            EXPECT_EQ((*frame)[i].adjustedCapacity, c.capacity) << c.mtu << " context " << i;
        }
    }
    // With alignment off, the shifts of 1 and 3 that contexts 4 and 5 otherwise get are zero.
    FramePtr off = frameInit(false, 1500, 65535);
    EXPECT_EQ((*off)[4].alignAdjust, 0u);
    EXPECT_EQ((*off)[5].alignAdjust, 0u);
}

TEST(FrameTest, EqualizeCapacityTouchesOnlyMaskedContexts) {
    Frame frame;
    for (size_t i = 0; i < Frame::kContexts; ++i) {
        // Context i starts with a capacity of 100 x i + 16, all different, so any context that is
        // changed by mistake shows up.
        frame[i] = FrameContext(0, 100 * i, 0, 0, 16, 0);
    }
    // Contexts 2, 3 and 5 take the largest capacity among themselves, 5 x 100 + 16 = 516. Context
    // 17 is larger at 1716 but outside the mask, so it neither counts nor changes.
    frame.equalizeCapacity((1u << 2) | (1u << 5) | (1u << 3));
    EXPECT_EQ(frame[2].adjustedCapacity, 516u);
    EXPECT_EQ(frame[3].adjustedCapacity, 516u);
    EXPECT_EQ(frame[5].adjustedCapacity, 516u);
    EXPECT_EQ(frame[4].adjustedCapacity, 416u);
    EXPECT_EQ(frame[17].adjustedCapacity, 1716u);
    frame.equalizeCapacity(0);
    EXPECT_EQ(frame[4].adjustedCapacity, 416u);
    // Bits above the 18 contexts are ignored.
    frame.equalizeCapacity(1u << 20);
    EXPECT_EQ(frame[17].adjustedCapacity, 1716u);
}

TEST(FrameTest, ActualHeadroomAlignsTheByteAfterThePrefix) {
    FrameContext plain(512, 2048, 512, 0, 16, 0);
    FrameContext adjust1(512, 2048, 512, 1, 16, 0);
    FrameContext adjust3(512, 2048, 512, 3, 16, 0);
    struct Case {
        const FrameContext* context;
        uintptr_t address;
        uint64_t headroom;
    };
    // The result is the smallest head room from 512 up that puts address + head room + adjust on a
    // multiple of 16. For 0x1001, adding 512 gives 0x1201, which needs 15 more: 527. With adjust
    // 1, 0x100F gives 0x120F + 1 = 0x1210, so nothing is added. The addresses are plain numbers
    // with no memory behind them.
    const std::vector<Case> cases = {
        {&plain, 0x1000, 512},   {&plain, 0x1001, 527},   {&plain, 0x100F, 513},   {&adjust1, 0x1000, 527},
        {&adjust1, 0x100F, 512}, {&adjust3, 0x1000, 525}, {&adjust3, 0x100D, 512},
    };
    for (const Case& c : cases) {
        uint64_t h = c.context->actualHeadroom(reinterpret_cast<const void*>(c.address));
        EXPECT_EQ(h, c.headroom) << std::hex << c.address << " adjust " << c.context->alignAdjust;
        EXPECT_EQ((c.address + h + c.context->alignAdjust) % 16, 0u);
    }
}

TEST(FrameTest, PrepareReusesBigEnoughStorage) {
    FramePtr frame = frameInit(true, 1500, 65535);
    const FrameContext& read = (*frame)[kFrameReadContext];
    BufferAllocated buf;
    read.prepare(buf);
    EXPECT_EQ(buf.capacity(), 8720u);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.c_data()) % 16, 0u);
    // The alignment shift adds 0 to 15 bytes to the nominal 512, so the exact offset depends on
    // where the allocator put the storage.
    EXPECT_GE(buf.offset(), 512u);
    EXPECT_LT(buf.offset(), 528u);

    const unsigned char* storage = buf.c_data_raw();
    // Gives the buffer some data, so that the size of 0 below proves that the second prepare
    // emptied it.
    buf.set_size(100);
    read.prepare(buf);
    EXPECT_EQ(buf.c_data_raw(), storage);
    EXPECT_EQ(buf.size(), 0u);

    // Storage handed away: preparing allocates anew.
    BufferAllocated taken;
    taken.move(buf);
    read.prepare(buf);
    EXPECT_NE(buf.c_data_raw(), nullptr);
    EXPECT_EQ(buf.capacity(), 8720u);
}

// --- the engine's factories -------------------------------------------------

TEST(BufferManagerTest, OneFrameForTheProcess) {
    BufferManager& a = BufferManager::getFrame();
    BufferManager& b = BufferManager::getFrame();
    // Compares addresses, since two separate managers with equal frames would pass any check of
    // the values.
    EXPECT_EQ(&a, &b);
    ASSERT_TRUE(a.frame);
    EXPECT_EQ((*a.frame)[6].adjustedCapacity, 8720u);
}

TEST(BufferManagerTest, NewFrameBufferAlignsTheByteAfterTheDataStart) {
    // Several rounds, because the address of the storage may differ from one allocation to the
    // next and the offset follows it.
    for (int i = 0; i < 8; ++i) {
        BufferPtr buf = newFrameBuffer(BufferManager::getFrame());
        EXPECT_EQ(buf->use_count(), 1u);
        EXPECT_EQ(buf->capacity(), 8720u);
        EXPECT_EQ(buf->size(), 0u);
        EXPECT_GE(buf->offset(), 512u);
        EXPECT_LE(buf->offset(), 527u);
        EXPECT_EQ((reinterpret_cast<uintptr_t>(buf->c_data()) + 1) % 16, 0u);
        // On aligned storage the offset is known: 512 + 1 needs 15 more to reach the multiple 528,
        // giving 527.
        if (reinterpret_cast<uintptr_t>(buf->c_data_raw()) % 16 == 0) {
            EXPECT_EQ(buf->offset(), 527u);
        }
    }
}

TEST(BufferManagerTest, NewSizedBuffer) {
    struct Case {
        uint32_t size;
        size_t capacity;
    };
    // The capacity is the 512 bytes of head room plus the requested size, for example 512 + 100 =
    // 612. No alignment shift is applied, so the offset is exactly 512. Size 0 is valid and gives
    // a buffer with head room alone.
    for (const Case& c : std::vector<Case>{{100, 612}, {0, 512}, {12, 524}, {65535, 66047}}) {
        BufferPtr buf = newSizedBuffer(BufferManager::getFrame().frame, c.size);
        EXPECT_EQ(buf->capacity(), c.capacity) << c.size;
        EXPECT_EQ(buf->offset(), 512u) << c.size;
        EXPECT_EQ(buf->size(), 0u) << c.size;
        EXPECT_EQ(buf->flags(), 0u) << c.size;
        EXPECT_EQ(buf->max_size(), c.size) << c.size;
    }
    // Exactly the payload fits; one more byte does not, since engine buffers never grow.
    BufferPtr token = newSizedBuffer(*BufferManager::getFrame().frame, 12);
    token->append(std::vector<unsigned char>(12, 1));
    EXPECT_THROW(token->push_back(1), BufferException);
    // Full tail room does not affect the front: a header still fits into the 512 bytes of head
    // room.
    token->prepend(10);
}

TEST(BufferManagerTest, AppendPastTheTailRoomOfAnEngineBufferIsFull) {
    BufferPtr buf = newFrameBuffer(BufferManager::getFrame());
    // The tail room is asked for at run time, as it varies with the alignment shift in the offset.
    std::vector<unsigned char> payload(buf->tailroom(), 1);
    buf->append(payload.data(), payload.size());
    try {
        buf->push_back(2);
        FAIL() << "no exception";
    } catch (const BufferException& e) {
        EXPECT_EQ(e.status(), BufferException::buffer_full);
        EXPECT_STREQ(e.what(), "buffer_full");
    }
}

TEST(BufferManagerTest, PrependOnSmallOffsetThrowsHeadroom) {
    BufferPtr buf = newSizedBuffer(BufferManager::getFrame(), 20);
    // Shrinks the head room from 512 to 5, so that a prepend of 6 is one byte too many.
    buf->set_headroom(5);
    buf->set_size(9);
    try {
        buf->prepend(6);
        FAIL() << "no exception";
    } catch (const BufferException& e) {
        EXPECT_EQ(e.status(), 1u);
        EXPECT_STREQ(e.what(), "buffer_headroom");
    }
    try {
        // The refused prepend must have left the size at 9, so advancing by 10 goes past the data
        // and reports status 3, the overflow.
        buf->advance(10);
        FAIL() << "no exception";
    } catch (const BufferException& e) {
        EXPECT_EQ(e.status(), 3u);
    }
}

// A slot's buffer is used again only while the slot alone holds it; it then has the same head room as a
// new one, and bytes a holder still reads are never written over.
TEST(SlotSizedBufferTest, ReusesOnlyWhatNoOneElseHolds) {
    const auto& frame = *BufferManager::getFrame().frame;
    // Takes the expected head room from a normal sized buffer, so the test follows the frame if
    // its head room changes.
    const size_t headroom = newSizedBuffer(frame, 10)->offset();
    BufferPtr slot;
    BufferPtr first = slotSizedBuffer(slot, 48);
    EXPECT_EQ(first->offset(), headroom);
    EXPECT_EQ(first->size(), 0u);
    first->append(reinterpret_cast<const unsigned char*>("kept"), 4);

    // Still held: the next call leaves it alone and makes another.
    BufferPtr second = slotSizedBuffer(slot, 48);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->c_data()), first->size()), "kept");

    // Let go, moved in its head (a header was put in front): used again, laid out afresh.
    second->prepend(8);
    // A plain pointer, kept for comparing identity: another BufferPtr would count as a holder and
    // prevent the reuse being tested.
    BufferAllocated* const storage = second.get();
    second.reset();
    // The buffer was made for 48 bytes but now serves 1400, so a slot's buffer has more room than
    // its first caller asked for.
    BufferPtr third = slotSizedBuffer(slot, 1400);
    EXPECT_EQ(third.get(), storage);
    EXPECT_EQ(third->offset(), headroom);
    EXPECT_EQ(third->size(), 0u);
    EXPECT_GE(third->max_size(), 1400u);
    // Must be let go before the loop, or the slot's buffer would still have a second holder.
    third.reset();

    struct Case {
        uint32_t size;
        bool reused;
    };
    // Larger than the slot's room: a new buffer in the slot; above the most a slot keeps: the call's own.
    for (const Case c : {Case{kSlotBufferRoom + 100, false}, Case{kSlotBufferRoom, true},
                         Case{kSlotBufferMost + 1, false}}) {
        SCOPED_TRACE(c.size);
        BufferAllocated* const before = slot.get();
        // Released at the end of each round, which leaves the slot as sole holder for the next
        // one. The order of the cases matters: the second reuses what the first put into the slot.
        BufferPtr b = slotSizedBuffer(slot, c.size);
        EXPECT_GE(b->max_size(), c.size);
        EXPECT_EQ(b.get() == before, c.reused);
        if (c.size > kSlotBufferMost) {
            // A buffer above the limit goes to the caller alone, so one huge request does not
            // leave its memory tied up in the slot.
            EXPECT_NE(slot.get(), b.get());
        }
    }
}

}  // namespace
}  // namespace zvproxy
