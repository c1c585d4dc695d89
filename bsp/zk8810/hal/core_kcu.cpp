// The key-matrix controller's driver: the interrupt reads the four event
// slots and reports each present one, slot 0 first.
#include "core_irq.h"
#include "core_keyboard.h"
#include "zk8810.h"

namespace {

// Turns key-matrix interrupts into callbacks. KB_Setup stops the controller, loads the line map,
// debounce and callback, and starts it again; KB_IrqHandle then calls prvKB.CB in interrupt
// context once per present slot, until KB_Stop.
constexpr uint32_t kIrqPriority = 6;
constexpr uint32_t kEnableAll = KCU_CTRL1_ENABLE | KCU_CTRL1_IRQ_Msk;

int32_t prvKB_DummyCB(void *, void *) {
    return 0;
}

struct KB_CtrlStruct {
    KCU_TypeDef *const RegBase;
    const int32_t IrqLine;
    CBFuncEx_t CB;
    void *pParam;
};

KB_CtrlStruct prvKB = {KCU, KBD_IRQn, prvKB_DummyCB, nullptr};

} // namespace

extern "C" {

void KB_IrqHandle(int32_t, void *) {
    uint32_t Status = prvKB.RegBase->KCU_STATUS;
    uint32_t Event = prvKB.RegBase->KCU_EVENT;
    ISR_Clear(prvKB.IrqLine);
    for (uint32_t n = 0; n < KCU_SLOTS; n++) {
        if (!(Status & KCU_STATUS_PRESENT(n))) continue;
        uint32_t Code = (Event >> (8 * n)) & 0xFFu;
        uint32_t Pressed = (Status & KCU_STATUS_PRESSED(n)) ? 1u : 0u;
        // The argument carries the code in bits 0 to 7 and the press flag in bit 16: slot 2 takes
        // Event bits 16 to 23, so code 0x15 arrives as 0x10015 when pressed and as 0x15 when
        // released.
        prvKB.CB(reinterpret_cast<void *>(uintptr_t{Code | Pressed << 16}), prvKB.pParam);
    }
}

void KB_Setup(uint16_t PinConfigMap, uint16_t Debounce, CBFuncEx_t CB, void *pParam) {
    ISR_OnOff(prvKB.IrqLine, 0);
    prvKB.RegBase->KCU_CTRL1 = 0;
    // The line map and debounce change only once BUSY has dropped; KB_Stop doesn't wait for that,
    // so a quick restart waits here.
    while (prvKB.RegBase->KCU_CTRL1 & KCU_CTRL1_BUSY) {
    }
    prvKB.RegBase->KCU_CTRL0 = (PinConfigMap & KCU_CTRL0_LINES_Msk) |
                               (uint32_t{Debounce} & KCU_CTRL0_DEBOUNCE_Msk) << KCU_CTRL0_DEBOUNCE_Pos;
    prvKB.CB = CB ? CB : prvKB_DummyCB;
    prvKB.pParam = pParam;
    prvKB.RegBase->KCU_CTRL1 = kEnableAll;
    ISR_SetHandler(prvKB.IrqLine, KB_IrqHandle, nullptr);
    ISR_SetPriority(prvKB.IrqLine, kIrqPriority);
    ISR_OnOff(prvKB.IrqLine, 1);
}

void KB_Stop(void) {
    ISR_OnOff(prvKB.IrqLine, 0);
    prvKB.RegBase->KCU_CTRL1 = 0;
}

} // extern "C"
