// What the flash controller model has seen in this boot, for tests.
#pragma once

#include <stdint.h>

#include <functional>

namespace vx::sim {
struct FlashStats {
    uint32_t refused;       // erase or program commands the flash refused
    uint32_t sector_erases; // 4 KiB
    uint32_t block_erases;  // 64 KiB
    uint32_t invalidations; // completed cache invalidations
    uint32_t programmed;    // bytes written by accepted page programs
};
// Board lock held.
FlashStats flash_stats();
// Test hook: the nth erase or page program the flash accepts from now on is
// cut by a power loss: the first half of its bytes change, then fn runs with
// the board lock held (a test ends the process there). 0: no cut. Board
// lock held.
void flash_cut_at(uint64_t nth, std::function<void()> fn);
} // namespace vx::sim
