// The board heap and the script pool on the virtual board: its RAM, its linker
// symbols, and its real critical sections with interrupt handlers.
#include <gtest/gtest.h>
#include <string.h>

#include "core_heap.h"
#include "core_irq.h"
#include "sim/board.h"
#include "vexo_mem.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

namespace {

class BoardHeapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx::sim::board_init({});
        SystemInit(); // vector table in RAM, interrupts on
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
        vexo_vm_pool_init();
    }
};

TEST_F(BoardHeapTest, BothPoolsLieInBoardRam) {
    uint32_t used = 0, free = 0, largest = 0;
    OS_MemInfo(&used, &free, &largest);
    EXPECT_EQ(used, 0u);
    EXPECT_GE(free, 403152u - 16);
    EXPECT_LE(free, 403152u);
    void *big = __wrap_malloc(largest);
    ASSERT_NE(big, nullptr);
    EXPECT_GE(static_cast<uint8_t *>(big), __os_heap_start);
    EXPECT_LE(static_cast<uint8_t *>(big) + largest, __ram_end);
    memset(big, 0x5A, largest); // all of it is mapped and writable
    __wrap_free(big);

    size_t total = 0, vm_used = 0, peak = 0;
    vexo_meminfo_luavm(&total, &vm_used, &peak);
    EXPECT_GE(total, 204800u - 16);
    void *script = vexo_vm_malloc(total - 64);
    ASSERT_NE(script, nullptr);
    auto at = reinterpret_cast<uintptr_t>(script);
    EXPECT_TRUE(at & 0x20000000);
    EXPECT_GE(at, SRAM_DATA_ADDR);
    EXPECT_LE(at + total - 64, SRAM_BSS_END); // clear of the board heap above
    memset(script, 0xA5, total - 64);
    vexo_vm_free(script);
}

struct HandlerWork {
    void *to_free;
    void *allocated;
    uint32_t basepri_after;
    int runs;
};
HandlerWork g_work;

void HeapInHandler(int32_t, void *) {
    __wrap_free(g_work.to_free);
    g_work.allocated = __wrap_zalloc(200);
    g_work.basepri_after = __get_BASEPRI();
    g_work.runs++;
}

TEST_F(BoardHeapTest, InterruptHandlersShareTheHeap) {
    g_work = {};
    g_work.to_free = __wrap_malloc(5000);
    uint32_t used_before = 0;
    OS_MemInfo(&used_before, nullptr, nullptr);

    ISR_SetHandler(EXTI0_IRQn, HeapInHandler, nullptr);
    ISR_SetPriority(EXTI0_IRQn, 5);
    ISR_OnOff(EXTI0_IRQn, 1);
    void *thread_block = __wrap_malloc(100);
    NVIC_SetPendingIRQ(EXTI0_IRQn);
    __NOP();

    ASSERT_EQ(g_work.runs, 1);
    EXPECT_EQ(g_work.basepri_after, 0u); // each heap call gave the mask back
    ASSERT_NE(g_work.allocated, nullptr);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(static_cast<uint8_t *>(g_work.allocated)[i], 0);
    uint32_t used_after = 0;
    OS_MemInfo(&used_after, nullptr, nullptr);
    EXPECT_LT(used_after, used_before); // the handler's free took effect
    EXPECT_EQ(__get_PRIMASK(), 0u);
    __wrap_free(thread_block);
    __wrap_free(g_work.allocated);
    OS_MemInfo(&used_after, nullptr, nullptr);
    EXPECT_EQ(used_after, 0u);
}

// Under the address sanitizer both pools tell it what is allocated: a byte
// past a request, a neighbour's header or a released block is reported as
// on the host heap, though all of it is pool memory in board RAM.
TEST_F(BoardHeapTest, SanitizerSeesMisuseInsideThePools) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address sanitizer (the test preset)";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *what;
        void (*misuse)();
    } cases[] = {
        {"one byte past a 13-byte request",
         [] { static_cast<volatile uint8_t *>(__wrap_malloc(13))[13] = 1; }},
        {"the next block's header",
         [] {
             auto *p = static_cast<volatile uint8_t *>(__wrap_malloc(16));
             __wrap_malloc(16);
             p[16] = 1;
         }},
        {"a released block",
         [] {
             auto *p = static_cast<volatile uint8_t *>(__wrap_malloc(64));
             __wrap_free(const_cast<uint8_t *>(p));
             (void)p[0];
         }},
        {"past a script-pool request", [] { static_cast<volatile uint8_t *>(vexo_vm_malloc(100))[100] = 1; }},
        {"a script-pool block never handed out",
         [] { (void)static_cast<volatile uint8_t *>(vexo_vm_malloc(8))[4096]; }},
    };
    for (const auto &c : cases)
        EXPECT_DEATH(c.misuse(), "AddressSanitizer: use-after-poison") << c.what;
    // Within its request a block is plain memory.
    auto *p = static_cast<uint8_t *>(__wrap_malloc(13));
    memset(p, 0xA5, 13);
    auto *q = static_cast<uint8_t *>(__wrap_realloc(p, 400));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[12], 0xA5);
    memset(q, 0, 400);
    __wrap_free(q);
#endif
}

} // namespace
