// The board heap front end over the board's real heap range, and the
// heap-backed Buffer_Struct operations.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board_stubs.h"
#include "core_heap.h"
#include "zk8810.h"

namespace {

class HeapTest : public ::testing::Test {
  protected:
    // The range has to be mapped before the heap is set up in it. The counters are cleared last,
    // so a test counts its own calls and not those of the setup.
    void SetUp() override {
        board_stub::map_board_memory();
        OS_HeapInit(reinterpret_cast<void *>(SRAM_HEAP_START), SRAM_HEAP_SIZE);
        board_stub::reset();
    }

    struct Info {
        uint32_t used, free, largest;
    };
    static Info MemInfo() {
        Info i{};
        OS_MemInfo(&i.used, &i.free, &i.largest);
        return i;
    }

    // Takes all the heap but `leave` bytes, in one block.
    static void *FillHeap(uint32_t leave) { return __wrap_malloc(MemInfo().largest - leave); }
};

TEST_F(HeapTest, CoversTheBoardRamAboveTheStatics) {
    Info i = MemInfo();
    EXPECT_EQ(i.used, 0u);
    EXPECT_LE(i.free, 403152u);
    EXPECT_GE(i.free, 403152u - 16);
    auto *p = static_cast<uint8_t *>(__wrap_malloc(1000));
    EXPECT_GE(reinterpret_cast<uintptr_t>(p), SRAM_HEAP_START);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + 1000, SRAM_HEAP_END);
    EXPECT_GE(MemInfo().used, 1000u);
    // Block headers count as used, so whatever leaves the free figure turns up in the used one and
    // the sum stays at the initial free size.
    EXPECT_EQ(MemInfo().used + MemInfo().free, i.free);
    __wrap_free(p);
    EXPECT_EQ(MemInfo().used, 0u);
    EXPECT_GE(OS_MemMaxUsed(), 1000u);
}

TEST_F(HeapTest, EveryCallIsOneBalancedCriticalSection) {
    void *p = __wrap_malloc(10);
    p = __wrap_realloc(p, 100);
    void *z = __wrap_zalloc(10);
    void *c = __wrap_calloc(3, 4);
    __wrap_free(p);
    __wrap_free(z);
    __wrap_free(c);
    OS_MemInfo(nullptr, nullptr, nullptr);
    const auto &n = board_stub::counts();
    // One malloc, realloc, zalloc and calloc, three frees and the OS_MemInfo call make eight. A
    // wrapper that called another one while inside its section would push depth_max to 2.
    EXPECT_EQ(n.enters, 8);
    EXPECT_EQ(n.exits, n.enters);
    EXPECT_EQ(n.depth_max, 1);
}

TEST_F(HeapTest, ZeroFilledAllocations) {
    // Fresh anonymous pages read as zero, so memory is dirtied and freed first; otherwise an
    // allocator that never clears could pass.
    auto *dirty = static_cast<uint8_t *>(__wrap_malloc(256));
    memset(dirty, 0xCC, 256);
    __wrap_free(dirty);
    auto *z = static_cast<uint8_t *>(__wrap_zalloc(256));
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(z[i], 0);
    memset(z, 0xCC, 256);
    __wrap_free(z);
    auto *c = static_cast<uint8_t *>(__wrap_calloc(16, 16));
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(c[i], 0);
}

TEST_F(HeapTest, CallocRefusesProductsBeyond32Bits) {
    // Cut to 32 bits, the first two products become 0 and the last becomes 1, which would yield a
    // tiny block for a huge request. SIZE_MAX x 2 overflows even a 64-bit size_t.
    const struct {
        size_t count, size;
    } cases[] = {{0x10000, 0x10000}, {2, 0x80000000u}, {SIZE_MAX, 2}, {0x100000001ull, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(__wrap_calloc(c.count, c.size), nullptr) << c.count << " x " << c.size;
    EXPECT_EQ(__wrap_malloc(0x100000000ull), nullptr);
    EXPECT_EQ(MemInfo().used, 0u);
}

TEST_F(HeapTest, FreeIgnoresWhatIsNotTheHeaps) {
    static int a_static;
    int on_stack = 0;
    Info before = MemInfo();
    __wrap_free(nullptr);
    __wrap_free(const_cast<char *>("a string constant"));
    __wrap_free(&a_static);
    __wrap_free(&on_stack);
    // The edges of the range: eight bytes below the start, and the end address itself, which
    // already counts as outside.
    __wrap_free(reinterpret_cast<void *>(SRAM_HEAP_START - 8));
    __wrap_free(reinterpret_cast<void *>(SRAM_HEAP_END));
    EXPECT_EQ(MemInfo().free, before.free);
    // Pointers from outside the heap are dropped silently, unlike a double free inside it, which
    // logs a line.
    EXPECT_EQ(board_stub::counts().log_lines, 0);
}

TEST_F(HeapTest, DoubleFreeInsideTheHeapIsLoggedAndIgnored) {
#if defined(NDEBUG)
    GTEST_SKIP() << "checks are compiled out";
#endif
    // The blocks on either side stay allocated, so the freed middle one cannot merge and remains a
    // hole of exactly the size requested again below.
    void *keep = __wrap_malloc(64);
    void *p = __wrap_malloc(64);
    void *fence = __wrap_malloc(64);
    __wrap_free(p);
    Info before = MemInfo();
    __wrap_free(p);
    EXPECT_EQ(board_stub::counts().log_lines, 1);
    EXPECT_EQ(MemInfo().used, before.used);
    // The block is handed out once, not twice.
    void *again = __wrap_malloc(64);
    EXPECT_EQ(again, p);
    // Had the second free listed the block twice, this request would get p as well.
    void *other = __wrap_malloc(64);
    EXPECT_NE(other, p);
    EXPECT_NE(other, keep);
    EXPECT_NE(other, fence);
}

TEST_F(HeapTest, FailedReallocKeepsTheBlock) {
    auto *p = static_cast<uint8_t *>(__wrap_malloc(100));
    memset(p, 0x42, 100);
    // Taking the largest free block whole leaves no room for 5000 bytes, neither behind p nor
    // elsewhere.
    void *rest = FillHeap(0);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(__wrap_realloc(p, 5000), nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0x42);
    __wrap_free(rest);
    // The same request succeeds once there is room. The block may grow in place or move, so the
    // contents are compared and not the address.
    auto *q = static_cast<uint8_t *>(__wrap_realloc(p, 5000));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(q[i], 0x42);
}

TEST_F(HeapTest, ForwardersReachTheSameHeap) {
    void *a = __wrap__malloc_r(nullptr, 32);
    void *b = __wrap__calloc_r(nullptr, 4, 8);
    void *c = __wrap_pvPortMalloc(32);
    a = __wrap__realloc_r(nullptr, a, 64);
    ASSERT_TRUE(a && b && c);
    // 64 bytes for a after its resize, plus 32 each for b and c, make 128 before headers.
    EXPECT_GE(MemInfo().used, 128u);
    __wrap__free_r(nullptr, a);
    __wrap__free_r(nullptr, b);
    __wrap_vPortFree(c);
    EXPECT_EQ(MemInfo().used, 0u);
}

TEST_F(HeapTest, BufferWrite) {
    Buffer_Struct buf{};
    EXPECT_EQ(OS_BufferWrite(nullptr, "x", 0), 0); // the length test comes first
    EXPECT_EQ(OS_BufferWrite(nullptr, "x", 1), -ERROR_PARAM_INVALID);
    EXPECT_EQ(OS_BufferWrite(&buf, "abc", 3), 0);
    EXPECT_EQ(buf.Pos, 3u);
    EXPECT_EQ(buf.MaxLen, 3u);
    EXPECT_EQ(OS_BufferWrite(&buf, "defgh", 5), 0); // grows to exactly what it needs
    EXPECT_EQ(buf.MaxLen, 8u);
    EXPECT_EQ(memcmp(buf.Data, "abcdefgh", 8), 0);

    // More than the heap has left: -8, and the buffer as it was.
    void *rest = FillHeap(64);
    ASSERT_NE(rest, nullptr);
    std::vector<uint8_t> big(4096, 'z');
    // Copies the fields and not the bytes: an equal Data pointer afterwards shows that the failed
    // write neither moved nor dropped the block.
    Buffer_Struct was = buf;
    EXPECT_EQ(OS_BufferWrite(&buf, big.data(), static_cast<uint32_t>(big.size())), -ERROR_NO_MEMORY);
    EXPECT_EQ(buf.Data, was.Data);
    EXPECT_EQ(buf.Pos, was.Pos);
    EXPECT_EQ(buf.MaxLen, was.MaxLen);
    EXPECT_EQ(memcmp(buf.Data, "abcdefgh", 8), 0);
    // A buffer without data needs a first block instead of a larger one; failure there must leave
    // Data null.
    Buffer_Struct fresh{};
    EXPECT_EQ(OS_BufferWrite(&fresh, big.data(), static_cast<uint32_t>(big.size())), -ERROR_NO_MEMORY);
    EXPECT_EQ(fresh.Data, nullptr);
    __wrap_free(rest);
    OS_DeInitBuffer(&buf);
    EXPECT_EQ(MemInfo().used, 0u);
}

TEST_F(HeapTest, BufferWriteLimitNeverGrows) {
    Buffer_Struct buf{};
    ASSERT_EQ(OS_InitBuffer(&buf, 6), 6u);
    EXPECT_EQ(OS_BufferWriteLimit(&buf, "abcd", 4), 0);
    // 4 + 3 is 7, over the limit of 6. The write is refused whole: Pos stays at 4, so the next two
    // bytes still fit exactly.
    EXPECT_EQ(OS_BufferWriteLimit(&buf, "efg", 3), -ERROR_NO_MEMORY);
    EXPECT_EQ(buf.Pos, 4u);
    EXPECT_EQ(buf.MaxLen, 6u);
    EXPECT_EQ(OS_BufferWriteLimit(&buf, "ef", 2), 0);
    EXPECT_EQ(memcmp(buf.Data, "abcdef", 6), 0);
    Buffer_Struct empty{};
    EXPECT_EQ(OS_BufferWriteLimit(&empty, "xyz", 3), 0); // no data yet: a block of Len
    EXPECT_EQ(empty.MaxLen, 3u);
    OS_DeInitBuffer(&buf);
    OS_DeInitBuffer(&empty);
}

TEST_F(HeapTest, BufferRemove) {
    Buffer_Struct buf{};
    OS_BufferWrite(&buf, "0123456789", 10);
    // The 7 remaining bytes move to the front, so Data keeps pointing at the start of the block.
    OS_BufferRemove(&buf, 3);
    EXPECT_EQ(buf.Pos, 7u);
    EXPECT_EQ(memcmp(buf.Data, "3456789", 7), 0);
    OS_BufferRemove(&buf, 7); // exactly Pos: emptied, nothing moved
    EXPECT_EQ(buf.Pos, 0u);
    EXPECT_EQ(memcmp(buf.Data, "3456789", 7), 0);
    OS_BufferWrite(&buf, "ab", 2);
    // Pos is 2 here; an unchecked 2 - 50 would wrap to a huge unsigned position. Removal empties
    // the buffer instead and keeps its capacity of 10.
    OS_BufferRemove(&buf, 50);
    EXPECT_EQ(buf.Pos, 0u);
    EXPECT_EQ(buf.MaxLen, 10u);
    OS_BufferRemove(nullptr, 1);
    Buffer_Struct none{};
    OS_BufferRemove(&none, 1);
    OS_DeInitBuffer(&buf);
}

TEST_F(HeapTest, BufferLifecycle) {
    Buffer_Struct buf{};
    EXPECT_EQ(OS_InitBuffer(nullptr, 10), 0u);
    EXPECT_EQ(OS_InitBuffer(&buf, 0x7FFFFFFF), 0u); // no memory: empty buffer
    EXPECT_EQ(buf.Data, nullptr);
    EXPECT_EQ(buf.MaxLen, 0u);
    EXPECT_EQ(OS_InitBuffer(&buf, 100), 100u);
    buf.Pos = 80;
    EXPECT_EQ(OS_ReInitBuffer(&buf, 50), 50u); // the old block is freed first
    EXPECT_EQ(buf.Pos, 0u);
    // Had the first block leaked, 100 + 50 bytes would be in use.
    EXPECT_LT(MemInfo().used, 100u);

    buf.Pos = 40;
    EXPECT_EQ(OS_ReSizeBuffer(&buf, 20), 20u);
    EXPECT_EQ(buf.Pos, 20u); // never past the block
    uint8_t *data = buf.Data;
    // A failed resize returns 0 but keeps block and length, whereas a failed OS_InitBuffer leaves
    // the buffer empty.
    EXPECT_EQ(OS_ReSizeBuffer(&buf, 0x7FFFFFFF), 0u);
    EXPECT_EQ(buf.Data, data);
    EXPECT_EQ(buf.MaxLen, 20u);
    EXPECT_EQ(OS_ReSizeBuffer(nullptr, 20), 0u);

    OS_DeInitBuffer(&buf);
    EXPECT_EQ(buf.Data, nullptr);
    EXPECT_EQ(buf.Pos, 0u);
    EXPECT_EQ(buf.MaxLen, 0u);
    EXPECT_EQ(MemInfo().used, 0u);
}

} // namespace
