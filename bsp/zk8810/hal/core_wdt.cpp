// Watchdog driver.
#include "core_wdt.h"

#include "zk8810.h"

namespace {

// Sets the watchdog's timeout and expiry mode, feeds it, and keeps a takeover flag that nothing
// here clears once set.
WDT_TakeOverHook prvWDTTakeOverHook;
uint8_t prvWDTTakenOver;

} // namespace

extern "C" {

void WDT_Init(uint32_t TimeoutMs, uint32_t WDT_Mode) {
    WDT_SetTimeout(TimeoutMs);
    WDT_ModeConfig(WDT_Mode);
    WDT->WDT_CR |= WDT_CR_WDT_EN;
    WDT_Feed();
}

void WDT_SetTimeout(uint32_t ms) {
    // The 64-bit product lets a long timeout clamp to the largest reload instead of wrapping to a
    // short one.
    uint64_t counts = static_cast<uint64_t>(ms) * PCLK_1MS_VAL;
    WDT->WDT_RLD = counts > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(counts);
}

void WDT_Feed(void) {
    WDT->WDT_CRR = WDT_CRR_RESTART;
}

void WDT_ModeConfig(uint32_t WDT_Mode) {
    switch (WDT_Mode) {
    case WDT_Mode_Interrupt:
        WDT->WDT_CR |= WDT_CR_RMOD;
        break;
    case WDT_Mode_CPUReset:
        WDT->WDT_CR &= ~WDT_CR_RMOD;
        break;
    // An unknown mode leaves RMOD as it was.
    default:
        break;
    }
}

void WDT_SetTakeOverHook(WDT_TakeOverHook Hook) {
    prvWDTTakeOverHook = Hook;
}

void WDT_TakeOver(void) {
    // During the first takeover the hook still sees WDT_IsTakenOver return 0.
    if (prvWDTTakeOverHook) prvWDTTakeOverHook();
    prvWDTTakenOver = 1;
    WDT_Feed();
}

uint8_t WDT_IsTakenOver(void) {
    return prvWDTTakenOver;
}

} // extern "C"
