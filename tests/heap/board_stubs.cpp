/*
 * Counts critical sections and log lines in place of the real board layer, and maps anonymous
 * memory at the board's addresses so that heap code can run there; nothing is really locked, and
 * reset() clears the counts and the nesting depth together.
 */
#include "board_stubs.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "core_debug.h"
#include "core_os.h"
#include "zk8810.h"

namespace {
int depth;
}

board_stub::Counts &board_stub::counts() {
    static Counts c;
    return c;
}

void board_stub::reset() {
    counts() = {};
    depth = 0;
}

void board_stub::map_board_memory() {
    const struct {
        uintptr_t base;
        size_t size;
    } regions[] = {{SRAM_BASE, SRAM_SIZE}, {FLASH_BASE, FLASH_SIZE}};
    for (const auto &r : regions) {
        void *want = reinterpret_cast<void *>(r.base);
        // MAP_FIXED_NOREPLACE fails with EEXIST rather than replace an existing mapping, so later
        // calls keep the memory from the first.
        void *got = mmap(want, r.size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) {
            ASSERT_EQ(errno, EEXIST) << "cannot map board memory";
        } else {
            ASSERT_EQ(got, want);
        }
    }
}

extern "C" uint32_t OS_EnterCritical(void) {
    auto &c = board_stub::counts();
    c.enters++;
    if (++depth > c.depth_max) c.depth_max = depth;
    return 0;
}

extern "C" void OS_ExitCritical(uint32_t) {
    board_stub::counts().exits++;
    depth--;
}

extern "C" void DBG_Printf(const char *, ...) {
    board_stub::counts().log_lines++;
}
