// Controls of the random generator model for vexora-sim's options and tests.
#pragma once

#include <stdint.h>

namespace vx::sim {
// Seed of the generator; takes effect at the next board reset. Board lock held
// (or before board_init).
void rng_set_seed(uint64_t seed);
// vexora-sim's --rng-seed: a decimal or 0x-prefixed 64-bit number.
bool rng_seed_ok(const char *text);
// From the next generation on, the generator reports an attack (RNG_CSR bit 2);
// board lock held. A board reset clears it.
void rng_inject_attack(bool on);
} // namespace vx::sim
