// Helpers for tests that drive the virtual board directly.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "sim/board.h"
#include "zk8810.h"

namespace simtest {

// A fresh board with its vector table in RAM, empty apart from what a test
// installs (PendSV and SysTick fall back to the kernel's handlers).
inline void boot(bool realtime = false) {
    vx::sim::BoardConfig c;
    c.realtime = realtime;
    vx::sim::board_init(c);
    SCB->VTOR = SRAM_VECTOR_ADDR;
}

inline void set_vector(int line, void (*fn)(void)) {
    reinterpret_cast<volatile uint32_t *>(SRAM_VECTOR_ADDR)[16 + line] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

// Installs, prioritises and enables an external line's handler.
inline void line(int n, uint32_t prio, void (*fn)(void)) {
    set_vector(n, fn);
    NVIC_SetPriority(n, prio);
    NVIC_EnableIRQ(n);
}

inline int active_line() {
    return static_cast<int>(__get_IPSR()) - 16;
}

// Raise a line from the test as a model would.
inline void raise(int line, bool level = true) {
    std::lock_guard<std::mutex> g(vx::sim::board_lock());
    vx::sim::set_line(line, level);
}

inline vx::sim::Tick now() {
    std::lock_guard<std::mutex> g(vx::sim::board_lock());
    return vx::sim::now();
}

} // namespace simtest
