// Hardware timers 0-5: PWM and the GPIO operation queue engine.
#include "core_hwtimer.h"

#include "core_gpio.h"
#include "core_heap.h"
#include "core_irq.h"
#include "core_pm.h"
#include "timer_block.h"

namespace {

// Delay commands count microseconds in Time and add single ticks from PinOrDelay. Time 10 with
// PinOrDelay 24 makes 10 * 48 + 24 = 504 ticks.
constexpr uint32_t kTicksPerUs = 48;
constexpr uint32_t kEngineIrqPriority = 0;
constexpr uint32_t kDoneIrqPriority = 6;
// Half a microsecond at 48 ticks each: just enough delay to raise the done interrupt apart from
// the engine.
constexpr uint32_t kDoneDelayTicks = 24;
constexpr uint32_t kNoPin = HAL_GPIO_NONE;

// Handler results.
constexpr int32_t kNext = 0;
// Leave the engine; the next timer interrupt or pin edge resumes it.
constexpr int32_t kWait = -1;
// The engine loads the delay from the command, steps past it and leaves.
constexpr int32_t kArm = 1;

// State of one timer, shared by PWM and the queue engine, which give some fields different
// meanings. A timer can therefore do only one of the two jobs at a time.
struct HWTimer_CtrlStruct {
    const int32_t IrqLine;
    OPQueue_CmdStruct *Cmd;
    CBFuncEx_t CmdDoneCB;
    void *pCmdDoneParam;
    uint32_t TotalCount; // capacity; PWM: pulse count
    uint32_t TotalRepeat;
    uint32_t CurCount; // command index; PWM: pulses done
    uint32_t RepeatCnt;
    uint32_t CmdQueuePos;
    uint32_t LastRepeatCnt;
    uint32_t LastCount;
    uint32_t CmdSize; // commands the array holds, the spare end included
    uint8_t IsQueueRunning;
    uint8_t ContinueDelay; // PWM: phase toggle
    // The pin whose edge interrupt is armed for a capture, or kNoPin when there is none.
    uint8_t CapturePin;
};

int32_t prvNothing(void *, void *) {
    return 0;
}

HWTimer_CtrlStruct prvHWTimer[HW_TIMER_MAX] = {
    {TIM0_0_IRQn, nullptr, prvNothing, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNoPin},
    {TIM0_1_IRQn, nullptr, prvNothing, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNoPin},
    {TIM0_2_IRQn, nullptr, prvNothing, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNoPin},
    {TIM0_3_IRQn, nullptr, prvNothing, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNoPin},
    {TIM0_4_IRQn, nullptr, prvNothing, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNoPin},
    {TIM0_5_IRQn, nullptr, prvNothing, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNoPin},
};

// The timer number is carried in the pointer itself, so handlers need no storage; prvIDOf turns it
// back.
void *prvID(uint8_t HWTimerID) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(HWTimerID));
}

void *prvResult(int32_t Result) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(Result));
}

uint8_t prvIDOf(void *pData) {
    return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pData));
}

// ------------------------------------------------------------------ PWM
void prvPWMIrq(int32_t, void *pData) {
    uint8_t id = prvIDOf(pData);
    HWTimer_CtrlStruct &t = prvHWTimer[id];
    HwTimer_Ack(id);
    // Both phase ends interrupt; the high phase's end closes a period.
    t.ContinueDelay = !t.ContinueDelay;
    if (t.ContinueDelay) return;
    t.CurCount++;
    if (t.CurCount >= t.TotalCount) {
        HwTimer_Stop(id);
        ISR_OnOff(t.IrqLine, 0);
        ISR_Clear(t.IrqLine);
        t.IsQueueRunning = 0;
        // Cleared so that a later HWTimer_StartPWM without a new count runs endlessly instead of
        // counting again.
        t.TotalCount = 0;
        PM_SetHardwareRunFlag(PM_HW_TIMER_0 + id, 0);
    }
}

// --------------------------------------------------------- queue engine
void prvEngine(uint8_t HWTimerID, uint32_t Pin);

// Halts only the counter. HWTimer_Stop, which differs in case from HwTimer_Stop, also switches off
// the interrupt and marks the queue as not running.
void prvStopTimerOnly(uint8_t HWTimerID) {
    HwTimer_Stop(HWTimerID);
}

void prvDoneIrq(int32_t, void *pData) {
    uint8_t id = prvIDOf(pData);
    // Stopping comes first, so the owner's callback finds the timer idle and may start the next
    // queue from there.
    HWTimer_Stop(id);
    prvHWTimer[id].CmdDoneCB(prvResult(0), prvHWTimer[id].pCmdDoneParam);
}

void prvQueueIrq(int32_t, void *pData) {
    uint8_t id = prvIDOf(pData);
    HwTimer_Ack(id);
    // A plain delay is used up after one expiry. After a continue delay the timer goes on
    // reloading, so later repeat delays follow the same steady beat, free of the time the commands
    // take.
    if (!prvHWTimer[id].ContinueDelay) prvStopTimerOnly(id);
    // Passing kNoPin is how a capture command tells a time-out from an edge.
    prvEngine(id, kNoPin);
}

// Only a pending capture takes an edge: a late edge must not step another command.
int32_t prvCaptureEdge(void *pData, void *pParam) {
    uint8_t id = prvIDOf(pParam);
    HWTimer_CtrlStruct &t = prvHWTimer[id];
    if (!t.IsQueueRunning || !t.Cmd) return 0;
    uint8_t op = t.Cmd[t.CurCount].Operation;
    if (op != OP_QUEUE_CMD_CAPTURE && op != OP_QUEUE_CMD_CAPTURE_CB) return 0;
    prvEngine(id, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData)));
    return 0;
}

void prvSetPull(uint32_t Pin, uint8_t PullMode) {
    GPIO_PullConfig(Pin, PullMode == OP_QUEUE_CMD_IO_PULL_UP, 1);
}

// Detaches the callback and turns the edge off before stopping the timer, so no further edge of
// this pin reaches the engine.
void prvCaptureStop(uint8_t HWTimerID, uint32_t Pin) {
    GPIO_ExtiSetCB(Pin, nullptr, nullptr);
    GPIO_ExtiConfig(Pin, 0, 0, 0);
    prvStopTimerOnly(HWTimerID);
    prvHWTimer[HWTimerID].CapturePin = kNoPin;
}

// A handler moves CurCount itself, except when it returns kArm, where the engine does so after
// loading the timer.
typedef int32_t (*OPQueue_Handler)(uint8_t HWTimerID, OPQueue_CmdStruct *Cmd, uint32_t Pin);

int32_t prvOpEnd(uint8_t id, OPQueue_CmdStruct *, uint32_t) {
    HWTimer_CtrlStruct &t = prvHWTimer[id];
    t.CurCount = 0;
    t.RepeatCnt++;
    // A TotalRepeat of 0 repeats without end. With 3, the first two passes return to index 0 and
    // the third finishes.
    if (!t.TotalRepeat || t.RepeatCnt < t.TotalRepeat) return kNext;
    t.LastCount = t.CurCount;
    t.LastRepeatCnt = t.RepeatCnt;
    // The done notice runs later at a low priority, not inside the engine.
    prvStopTimerOnly(id);
    // The same interrupt line is handed over to prvDoneIrq. IsQueueRunning stays set until that
    // runs, so HWTimer_CheckOperationQueueDone reports done only then.
    ISR_SetHandler(t.IrqLine, prvDoneIrq, prvID(id));
    ISR_SetPriority(t.IrqLine, kDoneIrqPriority);
    HwTimer_StartReload(id, kDoneDelayTicks - 1);
    ISR_OnOff(t.IrqLine, 1);
    return kWait;
}

int32_t prvOpDelay(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    prvHWTimer[id].ContinueDelay = Cmd->Operation == OP_QUEUE_CMD_CONTINUE_DELAY;
    return kArm;
}

// Just waits for the next expiry of a timer that is already running, so it needs a continue delay
// ahead of it. After a plain delay the timer is stopped and nothing would wake the queue.
int32_t prvOpRepeatDelay(uint8_t id, OPQueue_CmdStruct *, uint32_t) {
    prvHWTimer[id].CurCount++;
    return kWait;
}

int32_t prvOpDirOut(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    GPIO_Config(Cmd->PinOrDelay, 0, Cmd->uArg.IOArg.Level);
    prvSetPull(Cmd->PinOrDelay, Cmd->uArg.IOArg.PullMode);
    prvHWTimer[id].CurCount++;
    return kNext;
}

int32_t prvOpDirIn(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    // The pull is set before the driver goes off, so a pin with a pull-up does not float in
    // between.
    prvSetPull(Cmd->PinOrDelay, Cmd->uArg.IOArg.PullMode);
    GPIO_Config(Cmd->PinOrDelay, 1, 0);
    prvHWTimer[id].CurCount++;
    return kNext;
}

int32_t prvOpOut(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    GPIO_Output(Cmd->PinOrDelay, Cmd->uArg.IOArg.Level);
    prvHWTimer[id].CurCount++;
    return kNext;
}

int32_t prvOpIn(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    // The level is stored in the command itself, where HWTimer_GetOperationQueue lets the owner
    // read it. A repeated queue overwrites it on each pass.
    Cmd->uArg.IOArg.Level = GPIO_Input(Cmd->PinOrDelay);
    if (Cmd->Operation == OP_QUEUE_CMD_GPIO_IN_CB && Cmd->CB) Cmd->CB(prvID(id), Cmd);
    prvHWTimer[id].CurCount++;
    return kNext;
}

int32_t prvOpCB(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    if (Cmd->CB) Cmd->CB(prvID(id), Cmd->uParam.pParam);
    prvHWTimer[id].CurCount++;
    return kNext;
}

// Opens a capture: makes the pin an input, starts the time-out from MaxCnt and arms the edge. The
// capture commands that follow each take one edge.
int32_t prvOpCaptureSet(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    HWTimer_CtrlStruct &t = prvHWTimer[id];
    uint32_t pin = Cmd->PinOrDelay;
    uint8_t mode = Cmd->uArg.ExitArg.ExtiMode;
    prvSetPull(pin, Cmd->uArg.ExitArg.PullMode);
    GPIO_Config(pin, 1, 0);
    prvStopTimerOnly(id);
    HwTimer_StartReload(id, Cmd->uParam.MaxCnt);
    t.CapturePin = static_cast<uint8_t>(pin);
    GPIO_ExtiSetCB(pin, prvCaptureEdge, prvID(id));
    // Makes the time-out a single shot: prvQueueIrq stops the timer when it expires.
    t.ContinueDelay = 0;
    // The down mode turns off rising edges and the up mode turns off falling ones; another mode
    // listens to both.
    GPIO_ExtiConfig(pin, 0, mode != OP_QUEUE_CMD_IO_EXTI_DOWN, mode != OP_QUEUE_CMD_IO_EXTI_UP);
    t.CurCount++;
    return kWait;
}

int32_t prvOpCapture(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t Pin) {
    HWTimer_CtrlStruct &t = prvHWTimer[id];
    Cmd->PinOrDelay = static_cast<uint8_t>(Pin);
    // Ticks since the capture was opened, as the timer counts down from LoadCount. It is not
    // restarted between edges, so times add up: edges at 480 and 1200 ticks lie 720 apart, and one
    // time-out covers the whole group.
    Cmd->uParam.MaxCnt = TIMM0->TIM[id].LoadCount - HwTimer_Current(id);
    if (Pin >= kNoPin) {
        // Time-out: end the capture and go on after the list's capture end.
        if (t.CapturePin < kNoPin) prvCaptureStop(id, t.CapturePin);
        // With captures at 1 to 3 and the end at 4, a time-out at 1 moves i from 2 to 4, then past
        // the end command, so the queue goes on at 5. The skipped captures keep their old
        // contents.
        uint32_t i = t.CurCount + 1;
        while (i < t.CmdQueuePos &&
               (t.Cmd[i].Operation == OP_QUEUE_CMD_CAPTURE || t.Cmd[i].Operation == OP_QUEUE_CMD_CAPTURE_CB))
            i++;
        if (i < t.CmdQueuePos && t.Cmd[i].Operation == OP_QUEUE_CMD_CAPTURE_END) i++;
        t.CurCount = i;
        return kNext;
    }
    Cmd->uArg.IOArg.Level = GPIO_Input(Pin);
    if (Cmd->Operation == OP_QUEUE_CMD_CAPTURE_CB && Cmd->CB) Cmd->CB(prvID(id), Cmd);
    t.CurCount++;
    // The end command runs at once, without waiting for another edge. Any other command is left
    // until the next interrupt, so a group of captures should close with the end command.
    return t.Cmd[t.CurCount].Operation == OP_QUEUE_CMD_CAPTURE_END ? kNext : kWait;
}

int32_t prvOpCaptureEnd(uint8_t id, OPQueue_CmdStruct *Cmd, uint32_t) {
    // The pin comes from the end command itself, so it must name the same pin that the capture was
    // opened on.
    prvCaptureStop(id, Cmd->PinOrDelay);
    prvHWTimer[id].CurCount++;
    return kNext;
}

// Indexed by opcode, so the order must match the opcode numbering. Entries that appear twice serve
// two opcodes and tell them apart through Cmd->Operation.
const OPQueue_Handler queueFunlist[OP_QUEUE_CMD_MAX] = {
    prvOpEnd, prvOpDelay, prvOpDelay, prvOpRepeatDelay, prvOpDirOut,  prvOpDirIn,   prvOpOut,
    prvOpIn,  prvOpIn,    prvOpCB,    prvOpCaptureSet,  prvOpCapture, prvOpCapture, prvOpCaptureEnd,
};

// Runs commands back to back until one has to wait. It is entered from the start call, the timer
// interrupt and the pin edge, so command callbacks may run in interrupt context.
void prvEngine(uint8_t HWTimerID, uint32_t Pin) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    // Tested before each command, so a callback that stops the timer also ends the loop.
    while (t.IsQueueRunning) {
        OPQueue_CmdStruct *cmd = &t.Cmd[t.CurCount];
        // An unknown opcode is skipped rather than indexing past the table.
        if (cmd->Operation >= OP_QUEUE_CMD_MAX) {
            t.CurCount++;
            continue;
        }
        int32_t r = queueFunlist[cmd->Operation](HWTimerID, cmd, Pin);
        if (r == kWait) return;
        if (r == kArm) {
            prvStopTimerOnly(HWTimerID);
            uint32_t ticks = cmd->uArg.Time * kTicksPerUs + cmd->PinOrDelay;
            // A zero delay would load 0xFFFFFFFF: the shortest delay is one tick.
            HwTimer_StartReload(HWTimerID, ticks ? ticks - 1 : 0);
            t.CurCount++;
            return;
        }
    }
}

} // namespace

extern "C" {

// HWTimerID indexes the table unchecked, here and in the functions below, so it must be under
// HW_TIMER_MAX.
uint32_t HWTimer_GetIrqLine(uint8_t HWTimerID) {
    return static_cast<uint32_t>(prvHWTimer[HWTimerID].IrqLine);
}

int32_t HWTimer_GetIDFromIrqline(int32_t Irqline) {
    for (int32_t id = 0; id < HW_TIMER_MAX; id++)
        if (prvHWTimer[id].IrqLine == Irqline) return id;
    return -ERROR_PARAM_INVALID;
}

void HWTimer_SetPWM(uint8_t HWTimerID, uint32_t Period, uint16_t Duty, uint32_t PulseNum) {
    // A frequency of 0 would divide by zero: ignored like any out-of-range one.
    if (Duty > 998 || !Period || Period > SystemCoreClock / 8) return;
    // Period is a frequency in hertz. It is at most an eighth of the core clock, so n is at least
    // 2 and both phases can exist.
    uint32_t clock = SystemCoreClock / 4;
    uint32_t n = clock / Period;
    uint32_t high, low;
    if (Period == 24000000u || Period == 12000000u || Period == 6000000u) {
        // Too few counts for a duty: an even split of the period.
        high = low = n / 2;
    } else {
        // Duty is in thousandths: n = 1000 with Duty 250 gives 250 high and 750 low. The 64-bit
        // product keeps a large n from overflowing. A high count of 0 is raised to 1 by
        // HWTimer_StartPWM.
        high = static_cast<uint32_t>(static_cast<uint64_t>(n) * Duty / 1000u);
        low = n - high;
        if (high == n) high = n - 1, low = 1;
    }
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    // Zero asks for endless output; any other value makes HWTimer_StartPWM choose the counting
    // interrupt.
    t.TotalCount = PulseNum;
    t.ContinueDelay = 0;
    t.CurCount = 0;
    HWTimer_StartPWM(HWTimerID, high, low, 0);
}

void HWTimer_StartPWM(uint8_t HWTimerID, uint32_t HighCnt, uint32_t LowCnt, uint8_t IsOnePulse) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    if (HighCnt < 1) HighCnt = 1;
    if (LowCnt < 1) LowCnt = 1;
    // A running timer would keep its old phase lengths until its next wrap.
    HwTimer_Stop(HWTimerID);
    // The registers hold the count less one, which is why both counts were first raised to at
    // least 1.
    TIMM0->TIM[HWTimerID].LoadCount = LowCnt - 1;
    TIMM0->TIM_ReloadCount[HWTimerID] = HighCnt - 1;
    if (IsOnePulse) {
        TIMM0->TIM[HWTimerID].ControlReg = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_INT_MASK |
                                           TIM_CONTROL_PWM | TIM_CONTROL_ONE_PULSE;
    } else if (t.TotalCount) {
        ISR_SetHandler(t.IrqLine, prvPWMIrq, prvID(HWTimerID));
        ISR_SetPriority(t.IrqLine, kEngineIrqPriority);
        ISR_Clear(t.IrqLine);
        ISR_OnOff(t.IrqLine, 1);
        TIMM0->TIM[HWTimerID].ControlReg = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_PWM;
    } else {
        TIMM0->TIM[HWTimerID].ControlReg =
            TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_INT_MASK | TIM_CONTROL_PWM;
    }
    PM_SetHardwareRunFlag(PM_HW_TIMER_0 + HWTimerID, 1);
}

// Stops PWM or a queue and saves the progress for HWTimer_GetResultOperationInfo, without calling
// the owner. A pin still armed for capture stays armed: prvCaptureEdge ignores its edges, and the
// next queue start releases it.
void HWTimer_Stop(uint8_t HWTimerID) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    ISR_OnOff(t.IrqLine, 0);
    ISR_Clear(t.IrqLine);
    HwTimer_Stop(HWTimerID);
    HwTimer_Ack(HWTimerID);
    t.IsQueueRunning = 0;
    t.ContinueDelay = 0;
    PM_SetHardwareRunFlag(PM_HW_TIMER_0 + HWTimerID, 0);
    t.LastCount = t.CurCount;
    t.LastRepeatCnt = t.RepeatCnt;
}

// Stops a running queue and tells its owner it was aborted.
static void prvAbort(uint8_t HWTimerID) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    if (!t.IsQueueRunning) return;
    HWTimer_Stop(HWTimerID);
    t.CmdDoneCB(prvResult(-ERROR_OPERATION_FAILED), t.pCmdDoneParam);
}

// Aborts a running queue before its array is freed. One slot more than nCount is allocated: for 3
// commands there are 4, the last for the end command. If allocation fails Cmd stays null, and
// adding or starting then does nothing.
void HWTimer_InitOperationQueue(uint8_t HWTimerID, uint32_t nCount, uint32_t Repeat, CBFuncEx_t CmdDoneCB,
                                void *pCmdDoneParam) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    prvAbort(HWTimerID);
    t.TotalCount = nCount;
    t.TotalRepeat = Repeat;
    __wrap_free(t.Cmd);
    t.Cmd = nullptr;
    t.CmdSize = 0;
    // At the largest count nCount + 1 would wrap to 0, so no array is allocated.
    if (nCount < 0xFFFFFFFFu)
        t.Cmd = static_cast<OPQueue_CmdStruct *>(__wrap_calloc(nCount + 1u, sizeof(OPQueue_CmdStruct)));
    if (t.Cmd) t.CmdSize = nCount + 1u;
    t.CmdQueuePos = 0;
    t.CmdDoneCB = CmdDoneCB ? CmdDoneCB : prvNothing;
    t.pCmdDoneParam = pCmdDoneParam;
}

void HWTimer_AddOperation(uint8_t HWTimerID, const OPQueue_CmdStruct *pCmd) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    // The spare last slot is the end command's; PWM reuses TotalCount, so the
    // array's own size bounds the copy too.
    if (!t.Cmd || !pCmd || t.CmdQueuePos >= t.TotalCount || t.CmdQueuePos + 1u >= t.CmdSize) return;
    t.Cmd[t.CmdQueuePos++] = *pCmd;
}

// Only the write position goes back; the array stays and new commands overwrite the old ones.
void HWTimer_ClearOperationQueue(uint8_t HWTimerID) {
    prvHWTimer[HWTimerID].CmdQueuePos = 0;
}

// Stops the queue silently: unlike HWTimer_InitOperationQueue, it does not tell the owner through
// the callback.
void HWTimer_FreeOperationQueue(uint8_t HWTimerID) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    // The engine must not run on a freed array.
    if (t.IsQueueRunning && t.Cmd) HWTimer_Stop(HWTimerID);
    __wrap_free(t.Cmd);
    t.Cmd = nullptr;
    t.CmdSize = 0;
    t.CmdQueuePos = 0;
    t.CmdDoneCB = prvNothing;
}

void HWTimer_StartOperationQueue(uint8_t HWTimerID) {
    HWTimer_CtrlStruct &t = prvHWTimer[HWTimerID];
    // Without an array there is nothing to run.
    if (!t.Cmd) return;
    prvAbort(HWTimerID);
    // prvAbort does nothing when no queue runs, so this also ends a PWM output on the same timer.
    HWTimer_Stop(HWTimerID);
    if (t.CapturePin < kNoPin) prvCaptureStop(HWTimerID, t.CapturePin);
    ISR_SetHandler(t.IrqLine, prvQueueIrq, prvID(HWTimerID));
    ISR_SetPriority(t.IrqLine, kEngineIrqPriority);
    // Written on each start, since commands may have been added since the last one and moved the
    // end.
    t.Cmd[t.CmdQueuePos].Operation = OP_QUEUE_CMD_END;
    t.CurCount = 0;
    t.RepeatCnt = 0;
    t.IsQueueRunning = 1;
    // Flagged before the first run: a queue may finish before this returns.
    PM_SetHardwareRunFlag(PM_HW_TIMER_0 + HWTimerID, 1);
    prvEngine(HWTimerID, kNoPin);
    // The line goes on only after the first run, so an expiry cannot enter the engine while that
    // run is still going. A queue that has already finished leaves it off.
    if (t.IsQueueRunning) ISR_OnOff(t.IrqLine, 1);
}

// Also true for a queue that was stopped, aborted or not yet started.
uint8_t HWTimer_CheckOperationQueueDone(uint8_t HWTimerID) {
    return !prvHWTimer[HWTimerID].IsQueueRunning;
}

uint32_t HWTimer_GetOperationQueueLen(uint8_t HWTimerID) {
    return prvHWTimer[HWTimerID].Cmd ? prvHWTimer[HWTimerID].CmdQueuePos : 0;
}

// The array still belongs to the driver, and the pointer is no longer valid after the queue is
// freed or set up again.
OPQueue_CmdStruct *HWTimer_GetOperationQueue(uint8_t HWTimerID) {
    return prvHWTimer[HWTimerID].Cmd;
}

void HWTimer_GetResultOperationInfo(uint8_t HWTimerID, uint32_t *Repeat, uint32_t *Count) {
    if (Repeat) *Repeat = prvHWTimer[HWTimerID].LastRepeatCnt;
    if (Count) *Count = prvHWTimer[HWTimerID].LastCount;
}

} // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked only where pointers are 32 bits wide, as the size differs with wider ones.
static_assert(sizeof(OPQueue_CmdStruct) == 12, "a queue command is 12 bytes on the board");
#endif
