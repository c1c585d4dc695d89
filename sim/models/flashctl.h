// What the flash controller model has seen in this boot, for tests.
#pragma once

#include <stdint.h>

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
} // namespace vx::sim
