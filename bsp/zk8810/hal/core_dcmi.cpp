// The camera interface driver. Two buffers alternate under DMA stream 3: when
// one fills, DMA moves on to the other at once and the full one goes to the
// callback. A vertical sync restarts DMA into the other buffer (the partly
// filled one is dropped) and tells the callback a frame begins. Data before
// the first vertical sync after capture starts is never handed on.
#include "core_dcmi.h"

#include "core_dma.h"
#include "core_heap.h"
#include "core_irq.h"
#include "core_pm.h"
#include "zk8810.h"
#include "zk8810_dcmi.h"

namespace {

constexpr uint32_t kIrqPriority = 5;
constexpr uint32_t kDmaPriority = 32;
constexpr uint32_t kIerMask = DCMI_IT_OVR | DCMI_IT_ERR | DCMI_IT_VSYNC; // 14
constexpr uint32_t kMaxLines = 8;

// RxDMASn is the index of the buffer DMA is filling now. BufLen counts 32-bit words. IsFirstVsync
// stays 1 from the start of capture until the first vertical sync.
struct DCMI_CtrlStruct {
    uint32_t *uBuf[2];
    CBFuncEx_t CB;
    void *pUserData;
    uint32_t BufLen;
    uint8_t RxDMASn;
    uint8_t IsFirstVsync;
    uint8_t IsRunning;
};

int32_t prvDCMI_DummyCB(void *, void *) {
    return 0;
}

DCMI_CtrlStruct prvDCMI = {{nullptr, nullptr}, prvDCMI_DummyCB, nullptr, 0, 0, 0, 0};

int32_t prvDCMI_DMADone(void *pData, void *pResult);

// The index is stored before the stream starts because the completion handler uses it to tell
// which buffer filled.
void prvDCMI_StartInto(uint8_t Sn) {
    prvDCMI.RxDMASn = Sn;
    DMA_ClearStreamFlag(DCMI_DMA_STREAM);
    DMA_ForceStartStream(DCMI_DMA_STREAM, prvDCMI.uBuf[Sn], prvDCMI.BufLen, prvDCMI_DMADone, nullptr, 1);
}

int32_t prvDCMI_DMADone(void *, void *pResult) {
    if (!prvDCMI.IsRunning) return 0;
    uint8_t Full = prvDCMI.RxDMASn;
    // The other buffer starts before the callback runs, so reception goes on meanwhile. The
    // callback must be done with the full buffer before DMA comes back to it.
    prvDCMI_StartInto(Full ^ 1u);
    if (prvDCMI.IsFirstVsync || reinterpret_cast<intptr_t>(pResult) != DMA_CB_DONE) return 0;
    // The length is in words although the pointer is to bytes: 1,280 means 5,120 bytes. The slice
    // lives on the stack, so the callback must not keep its address.
    Buffer_Struct Slice = {reinterpret_cast<uint8_t *>(prvDCMI.uBuf[Full]), 0, prvDCMI.BufLen};
    prvDCMI.CB(&Slice, prvDCMI.pUserData);
    return 0;
}

void prvDCMI_Irq(int32_t, void *) {
    // The cause is read before the clear below, which would erase it. Overrun and error causes are
    // cleared without further action.
    uint32_t Cause = DCMI->MISR;
    DCMI->ICR = DCMI_IT_ALL;
    if (!(Cause & DCMI_IT_VSYNC) || !prvDCMI.IsRunning) return;
    prvDCMI_StartInto(prvDCMI.RxDMASn ^ 1u);
    prvDCMI.IsFirstVsync = 0;
    // A null first argument marks the start of a frame, so every callback must test for it before
    // using the slice.
    prvDCMI.CB(nullptr, prvDCMI.pUserData);
}

void prvDCMI_FreeBuffers() {
    for (auto &b : prvDCMI.uBuf) {
        __wrap_free(b);
        b = nullptr;
    }
}

} // namespace

extern "C" {

int32_t DCMI_Setup(uint8_t VsyncLevel, uint8_t HsyncLevel, uint8_t PclkPOL, uint8_t DataBit,
                   uint32_t FrameRate) {
    // The block's clock gate is among those start-up switches on.
    uint32_t Cr = (VsyncLevel ? DCMI_CR_VSPOL : 0) | (HsyncLevel ? DCMI_CR_HSPOL : 0) |
                  (PclkPOL ? DCMI_CR_PCKPOL : 0) | ((FrameRate & 3u) << DCMI_CR_FCRC_Pos) |
                  ((((DataBit - 8u) / 2u) & 3u) << DCMI_CR_EDM_Pos) | DCMI_CR_BIT21 | DCMI_CR_BIT29;
    // Data widths of 8, 10, 12 and 14 bits give the codes 0, 1, 2 and 3. The whole register is
    // written, so a crop enabled earlier is lost; call DCMI_SetCROPConfig after this.
    DCMI->CR = Cr;
    DCMI->IER = kIerMask;
    DCMI->ICR = DCMI_IT_ALL;
    ISR_SetHandler(DCMI_IRQn, prvDCMI_Irq, nullptr);
    ISR_SetPriority(DCMI_IRQn, kIrqPriority);
    ISR_OnOff(DCMI_IRQn, 0);
    DMA_InitTypeDef Config;
    DMA_BaseConfig(&Config);
    Config.DMA_Peripheral = DMA_HS_DCMI_RX;
    Config.DMA_PeripheralBaseAddr = DCMI->DR.addr();
    Config.DMA_PeripheralInc = DMA_INC_FIXED;
    Config.DMA_MemoryInc = DMA_INC_INCREMENT;
    Config.DMA_PeripheralDataSize = DMA_WIDTH_32;
    Config.DMA_MemoryDataSize = DMA_WIDTH_32;
    Config.DMA_Priority = kDmaPriority;
    if (!prvDCMI.CB) prvDCMI.CB = prvDCMI_DummyCB;
    return DMA_ConfigStream(DCMI_DMA_STREAM, &Config);
}

void DCMI_SetCallback(CBFuncEx_t CB, void *pData) {
    prvDCMI.CB = CB ? CB : prvDCMI_DummyCB;
    prvDCMI.pUserData = pData;
}

void DCMI_SetCROPConfig(uint8_t OnOff, uint32_t VStart, uint32_t HStart, uint32_t VLen, uint32_t HLen) {
    if (!OnOff) {
        DCMI->CR = DCMI->CR & ~DCMI_CR_CROP;
        return;
    }
    DCMI->CWSTRTR = (HStart & DCMI_CW_H_Msk) | (VStart & DCMI_CW_V_Msk) << DCMI_CW_V_Pos;
    DCMI->CWSIZER = (HLen & DCMI_CW_H_Msk) | (VLen & DCMI_CW_V_Msk) << DCMI_CW_V_Pos;
    // Cropping is switched on only after both window registers hold the new values.
    DCMI->CR = DCMI->CR | DCMI_CR_CROP;
}

int32_t DCMI_CaptureSwitch(uint8_t OnOff, uint32_t BufLen, uint32_t ImageW, uint32_t, uint32_t DataByte,
                           uint32_t *OutH) {
    if (!OnOff) {
        // Cleared first, so a completion or vertical sync that still arrives returns early instead
        // of restarting DMA into buffers about to be freed.
        prvDCMI.IsRunning = 0;
        DMA_StopStream(DCMI_DMA_STREAM);
        DCMI->CR = DCMI->CR & ~(DCMI_CR_ENABLE | DCMI_CR_CAPTURE);
        ISR_OnOff(DCMI_IRQn, 0);
        ISR_Clear(DCMI_IRQn);
        DCMI->ICR = DCMI_IT_ALL;
        prvDCMI_FreeBuffers();
        PM_SetHardwareRunFlag(PM_HW_DCMI_0, 0);
        return 0;
    }
    PM_SetHardwareRunFlag(PM_HW_DCMI_0, 1);
    // Switching on while running keeps the current buffers and ignores the new sizes; OutH is not
    // written.
    if (prvDCMI.IsRunning) return 0;
    prvDCMI.IsFirstVsync = 1;
    if (!BufLen) {
        // Tries 8, 4, 2 and then 1 line until the buffer fits. A width of 640 at 2 bytes is 320
        // words a line, so 8 lines need 2,560 words and 4 need 1,280. OutH is written only on this
        // path.
        uint32_t LineWords = ImageW * DataByte / 4u, Lines = kMaxLines;
        while (Lines > 1 && LineWords * Lines > DCMI_MAX_BUF_WORDS)
            Lines >>= 1;
        BufLen = LineWords * Lines;
        if (OutH) *OutH = Lines;
    }
    // Also catches a line shorter than one word, which rounds down to 0, and a length beyond the
    // DMA block count field.
    if (!BufLen || BufLen > DMA_CTL_BLOCK_TS_Msk) {
        PM_SetHardwareRunFlag(PM_HW_DCMI_0, 0);
        return -ERROR_PARAM_INVALID;
    }
    prvDCMI.BufLen = BufLen;
    for (auto &b : prvDCMI.uBuf)
        b = static_cast<uint32_t *>(__wrap_malloc(BufLen * 4u));
    // If just one allocation succeeded, it is released here too.
    if (!prvDCMI.uBuf[0] || !prvDCMI.uBuf[1]) {
        prvDCMI_FreeBuffers();
        PM_SetHardwareRunFlag(PM_HW_DCMI_0, 0);
        return -ERROR_NO_MEMORY;
    }
    // Set before DMA starts, since the completion handler does nothing while this is 0 and the
    // buffers would stop alternating.
    prvDCMI.IsRunning = 1;
    prvDCMI_StartInto(0);
    // Old causes are cleared before the interrupt is enabled, so a stale vertical sync is not
    // taken for the first one. Capture is enabled last, with DMA already waiting.
    DCMI->ICR = DCMI_IT_ALL;
    ISR_Clear(DCMI_IRQn);
    ISR_OnOff(DCMI_IRQn, 1);
    DCMI->CR = DCMI->CR | DCMI_CR_ENABLE | DCMI_CR_CAPTURE;
    return 0;
}

} // extern "C"
