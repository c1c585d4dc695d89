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

} // namespace
