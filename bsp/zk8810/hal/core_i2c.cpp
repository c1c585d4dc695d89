// I2C master driver. One transfer at a time runs in the controller's
// interrupt as a small state machine, with one command in the transmit FIFO
// ahead of the wire; a one-shot board timer bounds it. There is no bus lock:
// the blocking calls poll until the controller is free, then start.
#include "core_i2c.h"

#include "core_debug.h"
#include "core_irq.h"
#include "core_os.h"
#include "core_pm.h"
#include "core_start.h"
#include "core_timer.h"
#include "zk8810.h"
#include "zk8810_i2c.h"

namespace {

// Carries out writes, plain reads and register reads on the one controller, I2C0. I2C_MasterSetup
// sets the bus timing first; I2C_Prepare then stores the target and callback, and I2C_MasterXfer
// sends the first command and turns on the interrupt line. I2C_IrqHandle moves the remaining
// bytes, and a finished, aborted or timed-out transfer goes through prvI2C_Done, which frees the
// driver, stores the result, wakes a blocked task and calls back. prvI2C holds this state and is
// shared by task code, the interrupt and the timer callback. prvI2C_Block strings the calls
// together for the blocking functions.
constexpr uint32_t kI2cIrqPriority = 6;
constexpr uint32_t kSpeedStd = 100000, kSpeedFast = 400000;
constexpr uint32_t kMaskWrite = I2C_INTR_TX_EMPTY | I2C_INTR_TX_ABRT | I2C_INTR_STOP_DET; // 0x250
constexpr uint32_t kMaskRead = I2C_INTR_RX_FULL | I2C_INTR_TX_ABRT | I2C_INTR_STOP_DET;   // 0x244
constexpr uint32_t kMaskStop = I2C_INTR_TX_ABRT | I2C_INTR_STOP_DET;
constexpr uint32_t kAbortSourceMsk = 0xFFFF;

int32_t prvI2C_DummyCB(void *, void *) {
    return 0;
}

// IsBlockMode stays as the last blocking call or I2C_SetNoBlock left it, and while it is set each
// completion releases Sem.
struct I2C_CtrlStruct {
    I2C_TypeDef *const RegBase;
    const int32_t IrqLine;
    Buffer_Struct DataBuf = {};
    Buffer_Struct RegBuf = {};
    Timer_t *ToTimer = nullptr;
    CBFuncEx_t Callback = prvI2C_DummyCB;
    void *pParam = nullptr;
    // The running transfer's own: I2C_Prepare for the next one may come first.
    CBFuncEx_t XferCallback = prvI2C_DummyCB;
    void *XferParam = nullptr;
    void *Sem = nullptr;
    int32_t Result = 0;
    uint16_t TimeoutMs = I2C_DEFAULT_TIMEOUT_MS;
    uint16_t ChipAddress = 0;
    uint8_t ChipAddressLen = 1;
    volatile uint8_t State = I2C_STATE_FREE;
    volatile uint8_t IsBusy = 0;
    uint8_t IsBlockMode = 0;
};

I2C_CtrlStruct prvI2C = {I2C0, I2C0_IRQn};

// The id sits in the low half and the error, made positive, from bit 16 up: a Result of -5 adds
// 0x50000, while success leaves the id alone.
void *prvI2C_CBArg(int32_t Result) {
    return reinterpret_cast<void *>(uintptr_t{I2C_ID0} | (uintptr_t(-Result) << 16));
}

void prvI2C_Disable(I2C_TypeDef *I2C) {
    I2C->IC_ENABLE = 0;
    while (I2C->IC_ENABLE_STATUS & I2C_ENABLE_STATUS_EN) {
    }
}

// The callback comes last, when State and IsBusy are already free, so it may start the next
// transfer itself.
void prvI2C_Done(int32_t Result) {
    I2C_CtrlStruct &C = prvI2C;
    PM_SetHardwareRunFlag(PM_HW_I2C_0, 0);
    C.State = I2C_STATE_FREE;
    C.IsBusy = 0;
    C.Result = Result;
    if (C.IsBlockMode) OS_MutexRelease(C.Sem);
    C.XferCallback(prvI2C_CBArg(Result), C.XferParam);
}

// Stops the timer before reporting, so that it can't expire later and end a transfer the callback
// has just started.
void prvI2C_End(int32_t Result) {
    I2C_CtrlStruct &C = prvI2C;
    Timer_Stop(C.ToTimer);
    C.RegBase->IC_INTR_MASK = 0;
    prvI2C_Done(Result);
}

int32_t prvI2C_TimerUpCB(void *, void *) {
    I2C_CtrlStruct &C = prvI2C;
    I2C_TypeDef *I2C = C.RegBase;
    DBG_Printf("%s %d:%d,%x\r\n", __FUNCTION__, __LINE__, C.State, uint32_t(I2C->IC_RAW_INTR_STAT));
    I2C->IC_ENABLE = I2C_ENABLE_EN | I2C_ENABLE_ABORT;
    I2C->IC_INTR_MASK = 0;
    prvI2C_Done(-ERROR_TIMEOUT);
    while (I2C->IC_ENABLE & I2C_ENABLE_ABORT) {
    }
    return 0;
}

// Pos counts the bytes already stored, so the command built now fetches byte Pos. With MaxLen 3
// the commands at Pos 0 and 1 are plain and the one at Pos 2 carries STOP; with MaxLen 1 the first
// one does.
uint32_t prvI2C_ReadCmd(const I2C_CtrlStruct &C) {
    bool last = C.DataBuf.Pos + 1 >= C.DataBuf.MaxLen;
    return I2C_DATA_CMD_READ | (last ? I2C_DATA_CMD_STOP : 0u);
}

void I2C_IrqHandle(int32_t, void *) {
    I2C_CtrlStruct &C = prvI2C;
    I2C_TypeDef *I2C = C.RegBase;
    // Abort source and raw status are both sampled before IC_CLR_INTR is read, because that read
    // clears them.
    uint32_t abort = I2C->IC_TX_ABRT_SOURCE & kAbortSourceMsk;
    uint32_t raw = I2C->IC_RAW_INTR_STAT;
    (void)static_cast<uint32_t>(I2C->IC_CLR_INTR);
    if (C.State == I2C_STATE_FREE) {
        I2C->IC_INTR_MASK = 0;
        return;
    }
    if (abort) {
        prvI2C_End(-ERROR_OPERATION_FAILED);
        return;
    }
    switch (C.State) {
    case I2C_STATE_WRITE_ADDRESS:
    case I2C_STATE_WRITE_REG:
    case I2C_STATE_WRITE_DATA:
        // For two bytes, I2C_MasterXfer sent byte 0 and left Pos at 1; the next TX_EMPTY sends
        // byte 1 with STOP and Pos becomes 2, and from then on STOP_DET ends the transfer.
        if (C.DataBuf.Pos < C.DataBuf.MaxLen) {
            if (!(raw & I2C_INTR_TX_EMPTY)) break;
            uint32_t b = C.DataBuf.Data[C.DataBuf.Pos++];
            I2C->IC_DATA_CMD = b | (C.DataBuf.Pos == C.DataBuf.MaxLen ? I2C_DATA_CMD_STOP : 0u);
        } else if (raw & I2C_INTR_STOP_DET) {
            // Done only when the last byte is acknowledged: the FIFO empties
            // as it goes onto the wire, not when the target has taken it.
            prvI2C_End(0);
        } else {
            // TX_EMPTY stays raised while the FIFO is empty, so leaving it unmasked would re-enter
            // the handler without pause until the stop.
            I2C->IC_INTR_MASK = kMaskStop;
        }
        break;
    case I2C_STATE_READ_ADDRESS_WR:
        if (!(raw & I2C_INTR_TX_EMPTY)) break;
        if (C.RegBuf.Pos < C.RegBuf.MaxLen) {
            I2C->IC_DATA_CMD = C.RegBuf.Data[C.RegBuf.Pos++];
        } else {
            C.State = I2C_STATE_READ_ADDRESS_RD;
            I2C->IC_DATA_CMD = prvI2C_ReadCmd(C);
            I2C->IC_INTR_MASK = kMaskRead;
        }
        break;
    case I2C_STATE_READ_ADDRESS_RD:
        C.State = I2C_STATE_READ_DATA_RD;
        [[fallthrough]];
    case I2C_STATE_READ_DATA_RD:
        if (!(raw & I2C_INTR_RX_FULL)) break;
        // Just one read command is outstanding, so at most one byte is waiting, and the next
        // command goes out only once it is stored. The last byte ends the read without waiting for
        // STOP_DET.
        C.DataBuf.Data[C.DataBuf.Pos++] = static_cast<uint8_t>(I2C->IC_DATA_CMD);
        if (C.DataBuf.Pos >= C.DataBuf.MaxLen)
            prvI2C_End(0);
        else
            I2C->IC_DATA_CMD = prvI2C_ReadCmd(C);
        break;
    default:
        break;
    }
}

// One bus read per polling round: on the chip a harmless status read, on the
// virtual board the point where time moves on and interrupts come in.
void prvI2C_Pause() {
    (void)static_cast<uint32_t>(prvI2C.RegBase->IC_STATUS);
}

int32_t prvI2C_Block(uint8_t I2CID, uint8_t ChipAddress, uint8_t Operate, const uint8_t *Reg, uint32_t RegLen,
                     uint8_t *Data, uint32_t Len, uint16_t Toms, CBFuncEx_t CB, void *pParam) {
    if (I2CID >= I2C_MAX) return -ERROR_ID_INVALID;
    I2C_CtrlStruct &C = prvI2C;
    int32_t Result;
    while (!I2C_WaitResult(I2CID, &Result))
        prvI2C_Pause();
    // Waiting needs a task: a handler, or bring-up before the scheduler, polls.
    uint8_t InTask = !OS_CheckInIrq() && OS_IsSchedulerRun();
    C.IsBlockMode = InTask;
    I2C_Prepare(I2CID, ChipAddress, 1, CB, pParam);
    // The return value can be dropped: a rejected request also goes through prvI2C_Done, which
    // stores the error and releases Sem for the lock below.
    I2C_MasterXfer(I2CID, Operate, Reg, RegLen, Data, Len, Toms);
    if (InTask) OS_MutexLock(C.Sem); // given by every completion, the timer bounds it
    // A release left over from an earlier transfer would let the lock through at once, so IsBusy
    // has the final word.
    while (!I2C_WaitResult(I2CID, &Result))
        prvI2C_Pause();
    return Result;
}

} // namespace

void I2C_GlobalInit(void) {
    I2C_CtrlStruct &C = prvI2C;
    C.ToTimer = Timer_Create(prvI2C_TimerUpCB, nullptr, nullptr);
    C.Callback = prvI2C_DummyCB;
    ISR_SetHandler(C.IrqLine, I2C_IrqHandle, nullptr);
    ISR_SetPriority(C.IrqLine, kI2cIrqPriority);
    C.Sem = OS_MutexCreate();
}
PREINIT_FUN_EXPORT(I2C_GlobalInit, 01);

void I2C_MasterSetup(uint8_t I2CID, uint32_t Speed) {
    if (I2CID >= I2C_MAX) return;
    I2C_TypeDef *I2C = prvI2C.RegBase;
    prvI2C_Disable(I2C);
    // With SystemCoreClock at 96 MHz and 400 kHz wanted, n is 12,000,000 / 400,000 = 30, and hold
    // and setup are 7. A Speed of 0 skips the division; a Speed other than the two listed leaves
    // the SCL counts and IC_CON as they were.
    uint32_t n = Speed ? (SystemCoreClock / 8) / Speed : 0;
    I2C->IC_SDA_HOLD = n / 4;
    I2C->IC_SDA_SETUP = n / 4;
    if (Speed == kSpeedStd) {
        I2C->IC_SS_SCL_HCNT = n - I2C->IC_FS_SPKLEN;
        I2C->IC_SS_SCL_LCNT = n;
        I2C->IC_CON = I2C_CON_STD;
    } else if (Speed == kSpeedFast) {
        I2C->IC_FS_SCL_HCNT = n - I2C->IC_FS_SPKLEN;
        I2C->IC_FS_SCL_LCNT = n;
        I2C->IC_CON = I2C_CON_FAST;
    }
    I2C->IC_ENABLE = I2C_ENABLE_EN;
    // I2C_IrqHandle relies on both thresholds being 0: RX_FULL then comes with the first byte,
    // TX_EMPTY only with an empty FIFO.
    I2C->IC_RX_TL = 0;
    I2C->IC_TX_TL = 0;
    I2C->IC_INTR_MASK = 0;
}

void I2C_Prepare(uint8_t I2CID, uint16_t ChipAddress, uint8_t ChipAddressLen, CBFuncEx_t CB, void *pParam) {
    if (I2CID >= I2C_MAX) return;
    I2C_CtrlStruct &C = prvI2C;
    I2C_TypeDef *I2C = C.RegBase;
    prvI2C_Disable(I2C);
    if (ChipAddressLen == 2)
        I2C->IC_TAR = (ChipAddress & I2C_TAR_ADDR_Msk) | I2C_TAR_10BIT;
    else
        I2C->IC_TAR = ChipAddress & 0xFFu;
    if (ChipAddress) I2C->IC_SAR = ChipAddress;
    I2C->IC_ENABLE = I2C_ENABLE_EN;
    C.ChipAddress = ChipAddress;
    C.ChipAddressLen = ChipAddressLen;
    C.Callback = CB ? CB : prvI2C_DummyCB;
    C.pParam = pParam;
}

// A return of 0 means only that the transfer has started; its outcome comes through the callback
// or I2C_WaitResult. The interrupt fills a read's Data later, so it must stay valid until then.
int32_t I2C_MasterXfer(uint8_t I2CID, uint8_t Operate, const uint8_t *RegAddress, uint32_t RegLen,
                       uint8_t *Data, uint32_t Len, uint16_t Toms) {
    if (I2CID >= I2C_MAX) return -ERROR_ID_INVALID;
    I2C_CtrlStruct &C = prvI2C;
    I2C_TypeDef *I2C = C.RegBase;
    PM_SetHardwareRunFlag(PM_HW_I2C_0, 1);
    I2C->IC_INTR_MASK = 0;
    // The line stays off until the first command is out, so the handler never sees state,
    // positions and buffers half replaced.
    ISR_OnOff(C.IrqLine, 0);
    if (C.IsBusy) { // abandon the running transfer
        Timer_Stop(C.ToTimer);
        C.IsBusy = 0;
        I2C->IC_ENABLE = I2C_ENABLE_EN | I2C_ENABLE_ABORT;
        C.Result = -ERROR_OPERATION_FAILED;
        if (C.IsBlockMode) OS_MutexRelease(C.Sem); // its waiter must not sleep on
        C.XferCallback(prvI2C_CBArg(-ERROR_OPERATION_FAILED), C.XferParam);
        while (I2C->IC_ENABLE & I2C_ENABLE_ABORT) {
        }
    }
    ISR_SetHandler(C.IrqLine, I2C_IrqHandle, nullptr);
    C.TimeoutMs = Toms ? Toms : I2C_DEFAULT_TIMEOUT_MS;
    C.IsBusy = 1;
    C.XferCallback = C.Callback;
    C.XferParam = C.pParam;
    Buffer_StaticInit(&C.DataBuf, Data, Len);
    Buffer_StaticInit(&C.RegBuf, const_cast<uint8_t *>(RegAddress), RegLen);
    bool valid = Data && Len && (Operate != I2C_OP_READ_REG || (RegAddress && RegLen));
    if (Operate > I2C_OP_WRITE || !valid) {
        // Nothing to put on the wire: a write always sends a first byte.
        C.IsBusy = 0;
        prvI2C_Done(-ERROR_PARAM_INVALID);
        return -ERROR_PARAM_INVALID;
    }
    Timer_StartMS(C.ToTimer, C.TimeoutMs, 0);
    (void)static_cast<uint32_t>(I2C->IC_CLR_INTR);
    switch (Operate) {
    case I2C_OP_READ:
        C.State = I2C_STATE_READ_ADDRESS_RD;
        I2C->IC_DATA_CMD = prvI2C_ReadCmd(C);
        I2C->IC_INTR_MASK = kMaskRead;
        break;
    case I2C_OP_WRITE:
        C.State = I2C_STATE_WRITE_ADDRESS;
        I2C->IC_DATA_CMD = Data[0] | (Len == 1 ? I2C_DATA_CMD_STOP : 0u);
        C.DataBuf.Pos = 1;
        I2C->IC_INTR_MASK = kMaskWrite;
        break;
    default: // I2C_OP_READ_REG
        C.State = I2C_STATE_READ_ADDRESS_WR;
        I2C->IC_DATA_CMD = RegAddress[0] | (RegLen == 1 ? I2C_DATA_CMD_RESTART : 0u);
        C.RegBuf.Pos = 1;
        I2C->IC_INTR_MASK = kMaskWrite;
        break;
    }
    ISR_OnOff(C.IrqLine, 1);
    return 0;
}

// Doesn't wait: 0 means still busy, 1 done. A bad id also gives 1, so that a polling loop ends,
// but leaves Result unset.
int32_t I2C_WaitResult(uint8_t I2CID, int32_t *Result) {
    if (I2CID >= I2C_MAX) return 1;
    if (prvI2C.IsBusy) return 0;
    if (Result) *Result = prvI2C.Result;
    return 1;
}

void I2C_SetNoBlock(uint8_t I2CID) {
    if (I2CID < I2C_MAX) prvI2C.IsBlockMode = 0;
}

int32_t I2C_BlockWrite(uint8_t I2CID, uint8_t ChipAddress, const uint8_t *Data, uint32_t Len, uint16_t Toms,
                       CBFuncEx_t CB, void *pParam) {
    return prvI2C_Block(I2CID, ChipAddress, I2C_OP_WRITE, nullptr, 0, const_cast<uint8_t *>(Data), Len, Toms,
                        CB, pParam);
}

int32_t I2C_BlockRead(uint8_t I2CID, uint8_t ChipAddress, const uint8_t *Reg, uint8_t RegLen, uint8_t *Data,
                      uint32_t Len, uint16_t Toms, CBFuncEx_t CB, void *pParam) {
    uint8_t op = (Reg && RegLen) ? I2C_OP_READ_REG : I2C_OP_READ;
    return prvI2C_Block(I2CID, ChipAddress, op, Reg, RegLen, Data, Len, Toms, CB, pParam);
}
