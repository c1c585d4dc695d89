// What the key-matrix controller model takes from tests: key changes as the
// matrix shows them (board lock held).
#pragma once

#include <stdint.h>

namespace vx::sim::kcu {
// The key with this code is now down (or up); the controller reports it
// after its debounce, if it lasts.
void key(uint8_t code, bool down);
// Scans the controller has made (it scans only while a key is changing).
uint64_t scans();
} // namespace vx::sim::kcu
