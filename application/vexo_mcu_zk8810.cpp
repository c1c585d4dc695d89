// The runtime's chip interface on the zk8810: clock, ticks and serial number.
#include "core_otp.h"
#include "core_pm.h"
#include "core_tick.h"
#include "cpu_core.h"
#include "sim_reg.h"
#include "vexo_mcu.h"

namespace {

char prvSerial[OTP_SN_BYTES];

// Core cycles one interpreter instruction takes on the 192 MHz core, as
// measured for arithmetic code (docs/architecture.md, "Script time").
constexpr uint32_t kCyclesPerVmInstruction = 64;

} // namespace

extern "C" {

int vexo_mcu_get_clk(void) {
    return static_cast<int>(SystemCoreClock / 1000000u);
}

int vexo_mcu_set_clk(size_t) {
    return 0;
}

const char *vexo_mcu_unique_id(size_t *t) {
    OTP_GetSn(reinterpret_cast<uint8_t *>(prvSerial));
    if (t) *t = sizeof(prvSerial);
    return prvSerial;
}

uint32_t vexo_mcu_ticks(void) {
    return static_cast<uint32_t>(GetSysTickMS());
}

uint32_t vexo_mcu_hz(void) {
    return 1000;
}

uint64_t vexo_mcu_tick64(void) {
    return GetSysTick();
}

uint64_t vexo_mcu_tick64_ms(void) {
    return GetSysTickMS();
}

int vexo_mcu_us_period(void) {
    return CORE_TICK_1US;
}

// The driver switches only when the source differs, with interrupts masked.
void vexo_mcu_set_clk_source(uint8_t source_main, uint8_t source_32k, uint32_t delay) {
    if (source_main <= 1) PM_Set12MSource(source_main, delay);
    if (source_32k <= 1) PM_Set32KSource(source_32k);
}

void vexo_mcu_set_hardfault_mode(int) {}

void vexo_mcu_vm_ran(uint32_t instructions) {
    sim_cpu_cycles(instructions * kCyclesPerVmInstruction);
}

// Probed bus accesses: a register reads and writes exactly as a driver's
// access would, and an address nothing answers is an error, not a fault.
int vexo_mcu_reg32(uint32_t addr, const uint32_t *value, uint32_t mask, uint32_t *out) {
    addr &= ~3u;
    uint32_t word = 0;
    if (sim_bus_probe_read(addr, 4, &word) != 0) return -1;
    if (value) {
        if (sim_bus_probe_write(addr, 4, (word & ~mask) | (*value & mask)) != 0) return -1;
        if (sim_bus_probe_read(addr, 4, &word) != 0) return -1;
    }
    if (out) *out = word;
    return 0;
}

int vexo_uart_pre_setup(int, uint8_t) {
    return -1;
}

int vexo_i2c_set_iomux(int, uint8_t) {
    return -1;
}

} // extern "C"
