// What the GPIO model exposes to tests beyond its registers.
#pragma once

#include <stdint.h>

namespace vx::sim {
// Edges on wake-enabled pins seen while GPIO wake was on (board lock held).
uint32_t gpio_wake_events();
} // namespace vx::sim
