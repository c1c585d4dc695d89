// The software key-matrix scanner for the softkb library: 6,250 us scans,
// four per decision, two pressed samples to confirm, in the timer interrupt,
// keys pressed low.
#include "core_keyboard.h"
#include "vexo_keyboard.h"

namespace {

constexpr uint32_t kScanPeriodUs = 6250;
constexpr uint8_t kScanTimes = 4, kConfirm = 2;

} // namespace

extern "C" {

int vexo_softkeyboard_init(vexo_softkeyboard_conf_t *conf) {
    SoftKB_Setup(kScanPeriodUs, kScanTimes, kConfirm, 1, l_softkeyboard_irq_cb, nullptr);
    SoftKB_IOConfig(conf->inio, conf->inio_num, conf->outio, conf->outio_num, 0);
    SoftKB_Start();
    return 0;
}

int vexo_softkeyboard_deinit(vexo_softkeyboard_conf_t *) {
    SoftKB_Stop();
    return 0;
}

} // extern "C"
