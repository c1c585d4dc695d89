// The key-matrix controller on the zk8810: routed lines go to function 2,
// the controller runs with debounce code 7, and its events reach the
// configured callback as contexts.
#include "core_gpio.h"
#include "core_keyboard.h"
#include "vexo_keyboard.h"

namespace {

constexpr uint32_t kLineFunction = 2;
constexpr uint16_t kDebounce = 7;
constexpr uint8_t kLinePins[9] = {60, 61, 62, 63, 64, 65, 66, 58, 59};

int32_t prvEvent(void *pData, void *pParam) {
    auto cb = reinterpret_cast<vexo_keyboard_cb>(pParam);
    auto event = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
    vexo_keyboard_ctx_t ctx{0, static_cast<uint16_t>(event & 0xFFFFu), (event >> 16) & 1u, nullptr};
    if (cb) cb(&ctx);
    return 0;
}

} // namespace

extern "C" {

int vexo_keyboard_init(vexo_keyboard_conf_t *conf) {
    for (uint32_t bit = 0; bit < sizeof kLinePins; bit++)
        if (conf->pin_conf & (1u << bit)) GPIO_Iomux(kLinePins[bit], kLineFunction);
    KB_Setup(conf->pin_map, kDebounce, prvEvent, reinterpret_cast<void *>(conf->cb));
    return 0;
}

int vexo_keyboard_deinit(vexo_keyboard_conf_t *) {
    KB_Stop();
    return 0;
}

} // extern "C"
