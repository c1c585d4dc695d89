// Reset: the vector table, the reset handler and the chip's early set-up.
#include <array>
#include <string.h>

#include "core_debug.h"
#include "core_irq.h"
#include "core_pm_regs.h"
#include "zk8810.h"
#include "kernel.h"

// The firmware's main, under its host name (see bsp/CMakeLists.txt).
int zk8810_main(void);

extern "C" {
void Reset_Handler(void);
void SystemInit(void);
}

namespace {

constexpr size_t kSystemVectors = 16;
constexpr size_t kExternalVectors = 91;
constexpr size_t kVectorWords = kSystemVectors + kExternalVectors;
constexpr uint32_t kRamVectorTable = 0x20000000;
constexpr size_t kRamVectorTableSize = 1024;

constexpr uint32_t kClockGatesAllOn = 0xECB5670Fu;
constexpr uint32_t kResetBit28 = 1u << 28;
constexpr uint32_t kLdo25Bits = (1u << 4) | (1u << 5);
constexpr uint32_t kSenAna0Bits = 0x4E000000u; // bits 25, 26, 27, 30

[[noreturn]] void prvFaultHandler() {
    __disable_irq();
    DBG_Trace("fault: exception %u", static_cast<unsigned>(__get_IPSR()));
    for (;;)
        __WFI(); // until the watchdog resets the chip
}

[[noreturn]] void DebugMon_Handler() {
    for (;;)
        __WFI();
}

// A vector is a 32-bit word; the program image lies below 4 GiB.
template <typename F> uint32_t prvVector(F *fn) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

std::array<uint32_t, kVectorWords> prvMakeVectors() {
    std::array<uint32_t, kVectorWords> v{};
    v[0] = SRAM_STACK_END;
    v[1] = prvVector(Reset_Handler);
    for (size_t i = 2; i <= 6; i++)
        v[i] = prvVector(prvFaultHandler); // NMI and the four faults
    v[11] = prvVector(SVC_Handler);
    v[12] = prvVector(DebugMon_Handler);
    v[14] = prvVector(PendSV_Handler);
    v[15] = prvVector(SysTick_Handler);
    for (size_t i = kSystemVectors; i < kVectorWords; i++)
        v[i] = prvVector(ISR_GlobalHandler);
    return v;
}

} // namespace

extern "C" {

extern const std::array<uint32_t, kVectorWords> g_pfnVectors;
const std::array<uint32_t, kVectorWords> g_pfnVectors = prvMakeVectors();

void SystemInit(void) {
    // Handlers are found through the RAM copy from here on.
    auto *ram = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(kRamVectorTable));
    memset(ram, 0, kRamVectorTableSize);
    memcpy(ram, g_pfnVectors.data(), sizeof(g_pfnVectors));
    SCB->VTOR = kRamVectorTable;
    __DSB();

    SYSCTRL->CG_CTRL1 = kClockGatesAllOn;
    SYSCTRL->SOFT_RST1 = kClockGatesAllOn;
    SYSCTRL->SOFT_RST2 &= ~kResetBit28;
    SYSCTRL->LOCK_R |= kResetBit28;
    SYSCTRL->LDO25_CR &= ~kLdo25Bits;
    PM_SENSOR->SEN_ANA0 = PM_SENSOR->SEN_ANA0 | kSenAna0Bits;
    __enable_irq();
}

void Reset_Handler(void) {
    // On the host the process image already holds .data and .bss, and the
    // table is not in board flash: VTOR first points at its RAM copy.
    SystemInit();
    zk8810_main();
    for (;;)
        __WFI();
}

} // extern "C"
