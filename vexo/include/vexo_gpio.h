// The runtime's pin interface. The gpio library and every library that
// needs pins (displays, radio, sensors, the software UART) configure them
// through these calls; the chip port (application/vexo_gpio_<chip>) maps
// them onto its GPIO driver. Valid pins on the zk8810 are 2 to 95 (0 and 1
// carry the debug UART); calls on other pins leave them alone.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEXO_GPIO_OUTPUT = 0,
    VEXO_GPIO_INPUT = 1,
    VEXO_GPIO_IRQ = 2,
};
enum {
    VEXO_GPIO_PULL_NONE = 0,
    VEXO_GPIO_PULLUP = 1,
    VEXO_GPIO_PULLDOWN = 2,
};
// Edge kinds of an interrupt pin; the level kinds exist for scripts of other
// chips and configure no interrupt here.
enum {
    VEXO_GPIO_RISING = 0,
    VEXO_GPIO_FALLING = 1,
    VEXO_GPIO_BOTH = 2,
    VEXO_GPIO_HIGH_IRQ = 3,
    VEXO_GPIO_LOW_IRQ = 4,
};
#define VEXO_GPIO_LOW 0
#define VEXO_GPIO_HIGH 1
#define VEXO_GPIO_NONE 255
// Pins the library keeps state for; the chip has fewer.
#define VEXO_GPIO_PIN_MAX 128

// Interrupt callback: the pin number as pin (cast to a pointer) and the args
// given at setup. Runs in interrupt context.
typedef int32_t (*vexo_gpio_irq_cb)(void *pin, void *args);

typedef struct vexo_gpio {
    int pin;
    int mode; // VEXO_GPIO_OUTPUT, _INPUT or _IRQ
    int pull; // VEXO_GPIO_PULL_NONE, _PULLUP, _PULLDOWN; other values keep the pull
    int irq;  // interrupt pins: the edge kind; outputs: the initial level
    int lua_ref;
    vexo_gpio_irq_cb irq_cb; // null: vexo_gpio_irq_callback
    void *irq_args;
    int alt_func; // carried; one function on this chip
} vexo_gpio_t;

// Chip port. All return 0: a pin outside the chip's range is left alone.
int vexo_gpio_setup(vexo_gpio_t *gpio);
int vexo_gpio_set(int pin, int level);
// 0 or 1; 0 for pins outside the range.
int vexo_gpio_get(int pin);
// Removes the interrupt callback, the edge interrupt and its wake enable.
void vexo_gpio_close(int pin);
// Bit-banged train of len bits of data, most significant bit of each byte
// first, with interrupts off; delay is a busy-loop count per bit.
int vexo_gpio_pulse(int pin, uint8_t *data, uint16_t len, uint16_t delay);
// From interrupt context too: the pin's edge interrupt becomes kind (an edge
// kind above; any other value turns it off). The callback stays.
int vexo_gpio_irq_edge(int pin, int kind);
// For other libraries: mode VEXO_GPIO_INPUT is an input, any other mode an
// output driven to init_output. Pin VEXO_GPIO_NONE does nothing.
void vexo_gpio_mode(int pin, int mode, int pull, int init_output);
// The port's default interrupt callback: reads the pin and hands the level
// to vexo_gpio_irq_default.
int32_t vexo_gpio_irq_callback(void *pin, void *args);

// Library side, interrupt context: debounce, then a message to the script
// task that calls the pin's script callback with the level (args).
int vexo_gpio_irq_default(int pin, void *args);

#ifdef __cplusplus
}
#endif
