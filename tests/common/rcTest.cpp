/*
 * Checks reference counting where the count lives inside the object and RCPtr handles raise and
 * lower it. The handle that brings the count to zero deletes the object, which Counted reports by
 * raising g_destroyed. That counter is global, so tests that read it set it to 0 first. The typed
 * tests run with both counting policies, while the threaded ones share objects between threads and
 * need the thread-safe one.
 */
#include "daemon/common/rc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"

namespace zvproxy {
namespace {

std::atomic<int> g_destroyed{0};

template <typename REFCOUNT>
struct Counted : RC<REFCOUNT> {
    explicit Counted(int v) : value(v) {}
    // The override makes the compiler confirm that the base destructor is virtual, which deletion
    // through a base handle relies on.
    ~Counted() override { ++g_destroyed; }
    int value;
};

struct Derived : Counted<thread_safe_refcount> {
    Derived() : Counted(7) {}
};

struct CopyableList : RCCopyable<thread_unsafe_refcount> {
    std::vector<int> items;
};

template <typename T>
class RcPolicyTest : public ::testing::Test {
  protected:
    void SetUp() override { g_destroyed = 0; }
};
using Policies = ::testing::Types<thread_safe_refcount, thread_unsafe_refcount>;
TYPED_TEST_SUITE(RcPolicyTest, Policies);

TYPED_TEST(RcPolicyTest, LastHandleDestroysTheObject) {
    using Object = Counted<TypeParam>;
    Object* raw = new Object(3);
    // A new object starts at 0, not 1, so it belongs to nobody until a handle takes it.
    EXPECT_EQ(raw->use_count(), 0u);
    {
        RCPtr<Object> a(raw);
        EXPECT_EQ(raw->use_count(), 1u);
        RCPtr<Object> b = a;
        EXPECT_EQ(a.use_count(), 2u);
        RCPtr<Object> c = std::move(b);
        // Moving hands b's reference over to c, so the count stays at 2 and b is left empty.
        EXPECT_EQ(a.use_count(), 2u);
        EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
        c.reset();
        EXPECT_EQ(a.use_count(), 1u);
        EXPECT_EQ(g_destroyed, 0);
        EXPECT_EQ(a->value, 3);
    }
    EXPECT_EQ(g_destroyed, 1);
}

TYPED_TEST(RcPolicyTest, AssignmentReleasesTheOldObject) {
    using Object = Counted<TypeParam>;
    RCPtr<Object> a(new Object(1));
    RCPtr<Object> b(new Object(2));
    a = b;
    // a was the sole owner of the object with value 1, so that one dies during the assignment.
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.use_count(), 2u);
    a = a;  // self-assignment keeps the object
    EXPECT_EQ(b.use_count(), 2u);
    a = std::move(b);
    // Both handles held the same object, count 2. The move gives up a's old reference and takes
    // over b's, which leaves 1.
    EXPECT_EQ(a.use_count(), 1u);
    a = nullptr;
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_TRUE(a == nullptr);
}

TEST(RcTest, DestroysThroughTheVirtualDestructor) {
    g_destroyed = 0;
    {
        RCPtr<Counted<thread_safe_refcount>> base(new Derived());
        RCPtr<Derived> back = base.dynamic_pointer_cast<Derived>();
        ASSERT_TRUE(back);
        // The cast handle takes a reference of its own and shares the count stored in the object.
        EXPECT_EQ(base.use_count(), 2u);
        RCPtr<Counted<thread_safe_refcount>> up = back;  // converting copy
        EXPECT_EQ(base.use_count(), 3u);
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST(RcTest, DetachAndAdoptKeepTheCount) {
    g_destroyed = 0;
    RCPtr<Counted<thread_unsafe_refcount>> a = makeRc<Counted<thread_unsafe_refcount>>(5);
    // detach empties the handle without lowering the count, so the caller now owes one reference
    // and must hand it to a new handle or leak the object.
    auto* raw = a.detach();
    EXPECT_EQ(raw->use_count(), 1u);
    // The false means that the existing reference is adopted and none is added. With the default
    // the count would be 2, and the reset below would leave the object alive.
    RCPtr<Counted<thread_unsafe_refcount>> adopted(raw, false);
    EXPECT_EQ(adopted.use_count(), 1u);
    adopted.reset();
    EXPECT_EQ(g_destroyed, 1);
}

TEST(RcTest, CopyableCopiesStartTheirOwnCount) {
    RCPtr<CopyableList> list(new CopyableList());
    list->items = {1, 2, 3};
    RCPtr<CopyableList> other = list;
    EXPECT_EQ(list.use_count(), 2u);

    // This copies the object, not the handle. Copying the count along would start the new object
    // at 2, and its single handle could never bring it to zero.
    RCPtr<CopyableList> copy(new CopyableList(*list));
    EXPECT_EQ(copy.use_count(), 1u);
    EXPECT_EQ(copy->items, list->items);
    EXPECT_EQ(list.use_count(), 2u);

    // Assignment copies the contents, never the count.
    *copy = *list;
    EXPECT_EQ(copy.use_count(), 1u);
    EXPECT_EQ(list.use_count(), 2u);
}

// Handles copied and dropped on many threads at once: every reference taken is
// given back exactly once, and the object dies once, after the last one.
TEST(RcTest, ThreadSafeCountUnderThreads) {
    g_destroyed = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    RCPtr<Counted<thread_safe_refcount>> shared(new Counted<thread_safe_refcount>(1));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            // The threads wait until all eight have started, so that their loops overlap instead
            // of running one after another.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRounds; ++i) {
                // Each round takes two references and drops both when the scope ends: 8 * 20000 *
                // 2 = 320000 increments and as many decrements. A single lost update would show in
                // the final count or in an early destruction.
                RCPtr<Counted<thread_safe_refcount>> copy = shared;
                RCPtr<Counted<thread_safe_refcount>> second(copy);
                EXPECT_EQ(second->value, 1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(shared.use_count(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    shared.reset();
    EXPECT_EQ(g_destroyed, 1);
}

// The last handle may be dropped on any thread; the buffer is freed once.
TEST(RcTest, BuffersReleasedOnOtherThreads) {
    constexpr int kBuffers = 2000;
    std::vector<BufferPtr> buffers;
    for (int i = 0; i < kBuffers; ++i) {
        buffers.emplace_back(new BufferAllocated(64, BUF_ZERO_ON_ALLOC));
    }
    // Each buffer now has three owners, and clearing buffers leaves one in left and one in right.
    // The two threads then compete to drop the last reference to the same buffer.
    std::vector<BufferPtr> left = buffers, right = buffers;
    buffers.clear();
    std::thread a([&] { left.clear(); });
    std::thread b([&] { right.clear(); });
    a.join();
    b.join();
    SUCCEED();  // leaks or double frees show under the sanitizers
}

}  // namespace
}  // namespace zvproxy
