// Reset: the vector table, the reset handler and the chip's early set-up.
#include <array>
#include <string.h>

#include "core_app_info.h"
#include "core_fault.h"
#include "core_irq.h"
#include "core_start.h"
#include "core_pm_regs.h"
#include "zk8810.h"
#include "kernel.h"

// The firmware's main, under its host name (see bsp/CMakeLists.txt).
int zk8810_main(void);
// Writes the application header into board flash (app_info_host.cpp).
extern "C" void Core_LoadAppHeader(void);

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

// Only the watchdog ends this wait. In a handler nothing below it is taken;
// a crash signal arrives in thread mode, where all but the most urgent level
// are masked (the virtual clock runs on in WFI only while nothing taken waits).
[[noreturn]] void prvWaitForWatchdog() {
    if (__get_IPSR() == 0) {
        __set_BASEPRI(1u << (8u - __NVIC_PRIO_BITS));
        __enable_irq();
    }
    for (;;)
        __WFI();
}

// NMI and the four faults: the report, the halt callback, then the wait. The
// host has no exception frame: the return address and the frame stand for
// the exception-return value and the stack pointer at the fault.
[[noreturn]] void prvFaultHandler() {
    CoreFault_Dump(reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                   reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    prvWaitForWatchdog();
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

static_assert(APP_INFO_IMAGE_ADDR == FLASH_APP_INFO_ADDR && APP_INFO_VECTOR_ADDR == FLASH_VECTOR_ADDR &&
                  APP_INFO_SCRIPT_ADDR == FLASH_SCRIPT_ADDR && APP_INFO_FS_ADDR == FLASH_FS_ADDR,
              "the application header names the image's own regions");

extern "C" {

// The application header, for the boot loader; nothing in the firmware reads
// it. On the virtual board the image loader writes it into board flash.
extern const Core_AppHeaderStruct g_AppHeader;
__attribute__((used, section(".app_info"))) const Core_AppHeaderStruct g_AppHeader = Core_AppHeader();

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

// The runtime's reboot: a system reset request, priority grouping kept.
void SystemReset(void) {
    NVIC_SystemReset();
}

void Reset_Handler(void) {
    // On the host the process image already holds .data and .bss, and the
    // table is not in board flash: VTOR first points at its RAM copy.
    Core_LoadAppHeader();
    SystemInit();
    zk8810_main();
    for (;;)
        __WFI();
}

} // extern "C"
