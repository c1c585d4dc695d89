// What the GPIO model exposes to tests beyond its registers.
#pragma once

#include <stdint.h>

#include <functional>

namespace vx::sim {
// Edges on wake-enabled pins seen while GPIO wake was on (board lock held).
uint32_t gpio_wake_events();
// The function select field (0-3) of a pin; GPIO_ALT_GPIO without the model.
unsigned gpio_function(int pin);
// Models whose outputs reach pins through the function select (timers, ...)
// are told of every change of a pin's field (board lock held).
void gpio_watch_functions(std::function<void(int pin)> fn);
} // namespace vx::sim
