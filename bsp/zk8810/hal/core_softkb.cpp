// The software key-matrix scanner. Idle: every output at the pressed level
// (all lines selected) and an edge interrupt on every input, no timer. The
// first edge starts scanning on a board timer: each scan selects the outputs
// one by one and counts, per key, the scans that saw it pressed; after
// ScanTimes scans each key whose count reached PressConfirmTimes is pressed,
// changes are reported, and once no key is held the scanner goes idle again.
#include "core_gpio.h"
#include "core_keyboard.h"
#include "core_service.h"
#include "core_timer.h"

#include "core_debug.h"

namespace {

constexpr uint8_t kNoPin = 255;
// SoftKB_Setup and SoftKB_IOConfig OR these bits into Init: 0x03, 0x0C and 0xF0 add up to 0xFF,
// the value SoftKB_Start demands.
constexpr uint8_t kInputsSet = 0x03, kOutputsSet = 0x0C, kParamsSet = 0xF0, kReady = 0xFF;
constexpr uint32_t kKeys = SOFTKB_IO_MAX * SOFTKB_IO_MAX;

int32_t prvSoftKB_LogCB(void *pData, void *) {
    DBG_Printf("%s %d:%x\r\n", __FUNCTION__, __LINE__,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(pData)));
    return 0;
}

struct SoftKB_CtrlStruct {
    CBFuncEx_t CB;
    void *pParam;
    Timer_t *ScanTimer;
    uint32_t ScanPeriod;
    uint8_t ScanTimes;
    uint8_t PressConfirmTimes;
    uint8_t InIO[SOFTKB_IO_MAX];
    uint8_t OutIO[SOFTKB_IO_MAX];
    uint8_t InIONum;
    uint8_t OutIONum;
    uint8_t PressKeyIOLevel;
    uint8_t IrqMode;
    volatile uint8_t IsScan;
    uint8_t IsEnable;
    uint8_t Init;
    uint8_t ScanCnt;
    uint8_t KeyPress[kKeys];
    // One debounced bit per key: key 35 is bit 3 of word 1. The division rounds down, so kKeys has
    // to be a multiple of 32 for the last keys to have a bit.
    uint32_t KeyState[kKeys / 32];
};

SoftKB_CtrlStruct prvSoftKB = [] {
    SoftKB_CtrlStruct s{};
    s.CB = prvSoftKB_LogCB;
    for (uint32_t i = 0; i < SOFTKB_IO_MAX; i++)
        s.InIO[i] = s.OutIO[i] = kNoPin;
    return s;
}();

int32_t prvSoftKB_Edge(void *, void *);

uint8_t prvIdleLevel() {
    return !prvSoftKB.PressKeyIOLevel;
}

// Idle: all lines selected, edges toward the pressed level armed.
void prvSoftKB_Idle() {
    SoftKB_CtrlStruct &K = prvSoftKB;
    // Cleared before the outputs change, so a timer tick that still arrives stops in
    // prvSoftKB_TimerCB instead of scanning.
    K.IsScan = 0;
    Timer_Stop(K.ScanTimer);
    for (uint32_t i = 0; i < K.OutIONum; i++)
        GPIO_Output(K.OutIO[i], K.PressKeyIOLevel);
    for (uint32_t j = 0; j < K.InIONum; j++)
        GPIO_ExtiConfig(K.InIO[j], 0, K.PressKeyIOLevel, !K.PressKeyIOLevel);
}

void prvSoftKB_StartScan() {
    SoftKB_CtrlStruct &K = prvSoftKB;
    // Interrupts go off first: selecting the outputs in turn makes the input of a held key toggle,
    // and those edges say nothing new.
    for (uint32_t j = 0; j < K.InIONum; j++)
        GPIO_ExtiConfig(K.InIO[j], 0, 0, 0);
    for (uint32_t i = 0; i < K.OutIONum; i++)
        GPIO_Output(K.OutIO[i], prvIdleLevel());
    if (!K.IsEnable) return;
    K.ScanCnt = 0;
    K.IsScan = 1;
    Timer_StartUS(K.ScanTimer, K.ScanPeriod, 1);
}

int32_t prvSoftKB_Edge(void *, void *) {
    if (!prvSoftKB.IsScan) prvSoftKB_StartScan();
    return 0;
}

int32_t prvSoftKB_TimerCB(void *, void *) {
    SoftKB_CtrlStruct &K = prvSoftKB;
    if (!K.IsScan || !K.IsEnable) {
        Timer_Stop(K.ScanTimer);
        return 0;
    }
    // Nonzero runs the scan inside the timer callback. Zero just calls Core_ScanKeyBoard, and the
    // round advances when SoftKB_ScanOnce is called from elsewhere.
    if (K.IrqMode)
        SoftKB_ScanOnce();
    else
        Core_ScanKeyBoard();
    return 0;
}

void prvSoftKB_Clear() {
    for (auto &c : prvSoftKB.KeyPress)
        c = 0;
    for (auto &s : prvSoftKB.KeyState)
        s = 0;
    prvSoftKB.ScanCnt = 0;
}

} // namespace

extern "C" {

// The period is read when scanning starts, so a change made during scanning waits for the next
// start; the two counts apply from the next scan.
void SoftKB_Setup(uint32_t ScanPeriodUS, uint8_t ScanTimes, uint8_t PressConfirmTimes, uint8_t IsIrqMode,
                  CBFuncEx_t CB, void *pParam) {
    SoftKB_CtrlStruct &K = prvSoftKB;
    K.ScanPeriod = ScanPeriodUS;
    K.ScanTimes = ScanTimes;
    K.PressConfirmTimes = PressConfirmTimes;
    K.IrqMode = IsIrqMode;
    K.CB = CB ? CB : prvSoftKB_LogCB;
    K.pParam = pParam;
    K.Init |= kParamsSet;
}

// A null list leaves that side's pins as they were, and an oversized count returns before anything
// changes. The level is reduced to 0 or 1 because it is compared with GPIO_Input and inverted with
// !.
void SoftKB_IOConfig(const uint8_t *InIO, uint8_t InIONum, const uint8_t *OutIO, uint8_t OutIONum,
                     uint8_t PressKeyIOLevel) {
    SoftKB_CtrlStruct &K = prvSoftKB;
    if (InIONum > SOFTKB_IO_MAX || OutIONum > SOFTKB_IO_MAX) return;
    if (InIO) {
        for (uint32_t j = 0; j < SOFTKB_IO_MAX; j++)
            K.InIO[j] = j < InIONum ? InIO[j] : kNoPin;
        K.InIONum = InIONum;
        K.Init |= kInputsSet;
    }
    if (OutIO) {
        for (uint32_t i = 0; i < SOFTKB_IO_MAX; i++)
            K.OutIO[i] = i < OutIONum ? OutIO[i] : kNoPin;
        K.OutIONum = OutIONum;
        K.Init |= kOutputsSet;
    }
    K.PressKeyIOLevel = PressKeyIOLevel ? 1 : 0;
}

void SoftKB_Start(void) {
    SoftKB_CtrlStruct &K = prvSoftKB;
    if (!K.ScanTimer) K.ScanTimer = Timer_Create(prvSoftKB_TimerCB, nullptr, nullptr);
    if (K.Init != kReady || !K.ScanTimer) return;
    prvSoftKB_Clear();
    // Outputs go to the pressed level before the inputs are sampled, so a key already held shows
    // up below. It would produce no edge, hence the direct start of scanning.
    for (uint32_t i = 0; i < K.OutIONum; i++)
        GPIO_ODConfig(K.OutIO[i], K.PressKeyIOLevel);
    bool Pressed = false;
    for (uint32_t j = 0; j < K.InIONum; j++) {
        GPIO_Config(K.InIO[j], 1, 0);
        GPIO_PullConfig(K.InIO[j], !K.PressKeyIOLevel, 1);
        GPIO_ExtiSetCB(K.InIO[j], prvSoftKB_Edge, nullptr);
        Pressed = Pressed || GPIO_Input(K.InIO[j]) == K.PressKeyIOLevel;
    }
    // Set before prvSoftKB_StartScan, which returns without starting the timer while this is 0.
    K.IsEnable = 1;
    if (Pressed)
        prvSoftKB_StartScan();
    else
        prvSoftKB_Idle();
}

// Held keys get no release report; KeyState keeps them until the next SoftKB_Start clears it.
void SoftKB_Stop(void) {
    SoftKB_CtrlStruct &K = prvSoftKB;
    if (!K.ScanTimer) K.ScanTimer = Timer_Create(prvSoftKB_TimerCB, nullptr, nullptr);
    Timer_Stop(K.ScanTimer);
    for (uint32_t j = 0; j < K.InIONum; j++) {
        GPIO_ExtiConfig(K.InIO[j], 0, 0, 0);
        GPIO_ExtiSetCB(K.InIO[j], nullptr, nullptr);
    }
    for (uint32_t i = 0; i < K.OutIONum; i++)
        GPIO_Output(K.OutIO[i], K.PressKeyIOLevel);
    K.IsScan = 0;
    K.IsEnable = 0;
}

void SoftKB_ScanOnce(void) {
    SoftKB_CtrlStruct &K = prvSoftKB;
    if (!K.IsScan || !K.IsEnable) return;
    for (uint32_t i = 0; i < K.OutIONum; i++) {
        GPIO_Output(K.OutIO[i], K.PressKeyIOLevel);
        for (uint32_t j = 0; j < K.InIONum; j++)
            if (GPIO_Input(K.InIO[j]) == K.PressKeyIOLevel) K.KeyPress[i * SOFTKB_IO_MAX + j]++;
        GPIO_Output(K.OutIO[i], prvIdleLevel());
    }
    // With ScanTimes 5 and PressConfirmTimes 3, the first four scans return here and the fifth
    // judges: a key seen in three or more of them is pressed.
    if (++K.ScanCnt < K.ScanTimes) return;
    bool Held = false;
    for (uint32_t i = 0; i < K.OutIONum; i++)
        for (uint32_t j = 0; j < K.InIONum; j++) {
            uint32_t Key = i * SOFTKB_IO_MAX + j;
            bool Pressed = K.KeyPress[Key] >= K.PressConfirmTimes;
            bool Was = K.KeyState[Key / 32] & (1u << (Key % 32));
            if (Pressed != Was) {
                K.KeyState[Key / 32] ^= 1u << (Key % 32);
                // The report holds the key number (output index times SOFTKB_IO_MAX plus input
                // index) with the new state in bit 16: key 35 gives 0x10023 on press and 0x23 on
                // release.
                K.CB(reinterpret_cast<void *>(uintptr_t{Key | uint32_t{Pressed} << 16}), K.pParam);
            }
            Held = Held || Pressed;
        }
    for (auto &c : K.KeyPress)
        c = 0;
    K.ScanCnt = 0;
    // Scanning goes on while a key is held, since the idle interrupts are armed for presses and
    // would miss the release.
    if (!Held) prvSoftKB_Idle();
}

} // extern "C"
