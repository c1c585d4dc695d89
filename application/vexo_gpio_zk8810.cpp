// The runtime's pin interface on the zk8810's GPIO driver. Pins 0 and 1 carry
// the debug UART and 96 up do not exist, so only 2 to 95 are touched.
#include "core_gpio.h"
#include "vexo_gpio.h"
#include "vexo_log.h"
#include "zk8810.h"

#define VEXO_LOG_TAG "vexo.gpio"

namespace {

constexpr int kFirstPin = HAL_GPIO_2;

constexpr bool prvValid(int pin) {
    return pin >= kFirstPin && pin < HAL_GPIO_MAX;
}

void prvPull(int pin, int pull) {
    switch (pull) {
    case VEXO_GPIO_PULL_NONE:
        GPIO_PullConfig(pin, 0, 0);
        break;
    case VEXO_GPIO_PULLUP:
        GPIO_PullConfig(pin, 1, 1);
        break;
    case VEXO_GPIO_PULLDOWN:
        VLOGE("zk8810 can't config pulldown");
        GPIO_PullConfig(pin, 0, 0);
        break;
    default: // keep what the pin has
        break;
    }
}

} // namespace

extern "C" {

int vexo_gpio_setup(vexo_gpio_t *gpio) {
    if (!gpio || !prvValid(gpio->pin)) return 0;
    int pin = gpio->pin;
    GPIO_Iomux(pin, GPIO_ALT_GPIO);
    // The pull settles before an edge interrupt is on: it is not an edge.
    prvPull(pin, gpio->pull);
    switch (gpio->mode) {
    case VEXO_GPIO_OUTPUT:
        // Straight to the wanted level: a low glitch could select a device.
        GPIO_Config(pin, 0, gpio->irq != 0);
        break;
    case VEXO_GPIO_INPUT:
        GPIO_Config(pin, 1, 0);
        break;
    case VEXO_GPIO_IRQ:
        GPIO_Config(pin, 1, 0);
        GPIO_ExtiSetCB(pin, gpio->irq_cb ? gpio->irq_cb : vexo_gpio_irq_callback, gpio->irq_args);
        vexo_gpio_irq_edge(pin, gpio->irq);
        break;
    default:
        break;
    }
    return 0;
}

int vexo_gpio_set(int pin, int level) {
    if (prvValid(pin)) GPIO_Output(pin, level != 0);
    return 0;
}

int vexo_gpio_get(int pin) {
    return prvValid(pin) ? GPIO_Input(pin) : 0;
}

void vexo_gpio_close(int pin) {
    if (!prvValid(pin)) return;
    GPIO_ExtiConfig(pin, 0, 0, 0); // also drops the wake enable
    GPIO_ExtiSetCB(pin, nullptr, nullptr);
}

int vexo_gpio_pulse(int pin, uint8_t *data, uint16_t len, uint16_t delay) {
    // The driver refuses pins it does not have.
    GPIO_OutPulse(static_cast<uint32_t>(pin), data, len, delay);
    return 0;
}

int vexo_gpio_irq_edge(int pin, int kind) {
    if (!prvValid(pin)) return 0;
    switch (kind) {
    case VEXO_GPIO_RISING:
        GPIO_ExtiConfig(pin, 0, 1, 0);
        break;
    case VEXO_GPIO_FALLING:
        GPIO_ExtiConfig(pin, 0, 0, 1);
        break;
    case VEXO_GPIO_BOTH:
        GPIO_ExtiConfig(pin, 0, 1, 1);
        break;
    default: // level interrupts: the chip has none
        GPIO_ExtiConfig(pin, 0, 0, 0);
        break;
    }
    return 0;
}

void vexo_gpio_mode(int pin, int mode, int pull, int init_output) {
    if (!prvValid(pin)) return;
    if (mode == VEXO_GPIO_INPUT)
        GPIO_Config(pin, 1, 0);
    else
        GPIO_Config(pin, 0, init_output != 0);
    prvPull(pin, pull);
}

int32_t vexo_gpio_irq_callback(void *pin, void *args) {
    (void)args;
    int n = static_cast<int>(reinterpret_cast<uintptr_t>(pin));
    vexo_gpio_irq_default(n, reinterpret_cast<void *>(static_cast<uintptr_t>(vexo_gpio_get(n))));
    return 0;
}

} // extern "C"
