// Hardware timers 0-5: PWM with an optional pulse count, and the GPIO
// operation queue, a timed sequencer of pin, delay, callback and capture
// commands that runs in the timer's and the capture pin's interrupts.
// Timers 6 and 7 belong to the tick and the board timers. Timer ids are not
// range-checked: callers pass 0-5.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HW_TIMER0 = 0,
    HW_TIMER1,
    HW_TIMER2,
    HW_TIMER3,
    HW_TIMER4,
    HW_TIMER5,
    HW_TIMER_MAX,
};

enum {
    OP_QUEUE_CMD_END = 0,
    OP_QUEUE_CMD_ONE_TIME_DELAY,
    OP_QUEUE_CMD_CONTINUE_DELAY,
    OP_QUEUE_CMD_REPEAT_DELAY,
    OP_QUEUE_CMD_SET_GPIO_DIR_OUT,
    OP_QUEUE_CMD_SET_GPIO_DIR_IN,
    OP_QUEUE_CMD_GPIO_OUT,
    OP_QUEUE_CMD_GPIO_IN,
    OP_QUEUE_CMD_GPIO_IN_CB,
    OP_QUEUE_CMD_CB,
    OP_QUEUE_CMD_CAPTURE_SET,
    OP_QUEUE_CMD_CAPTURE,
    OP_QUEUE_CMD_CAPTURE_CB,
    OP_QUEUE_CMD_CAPTURE_END,
    OP_QUEUE_CMD_MAX,
};

enum {
    OP_QUEUE_CMD_IO_PULL_NONE = 0,
    OP_QUEUE_CMD_IO_PULL_UP = 1,
    OP_QUEUE_CMD_IO_PULL_DOWN = 2, // no pull-down on this chip: floats
};

enum {
    OP_QUEUE_CMD_IO_EXTI_UP = 0,   // rising
    OP_QUEUE_CMD_IO_EXTI_DOWN = 1, // falling
    OP_QUEUE_CMD_IO_EXTI_BOTH = 2,
};

// One queue command; 12 bytes on the board.
typedef struct {
    CBFuncEx_t CB;
    union {
        void *pParam;    // callbacks
        uint32_t MaxCnt; // capture set-up: time-out in timer ticks
        // capture result: ticks since the set-up (read as MaxCnt)
    } uParam;
    union {
        struct {
            uint8_t Level;
            uint8_t PullMode;
        } IOArg;
        struct {
            uint8_t ExtiMode;
            uint8_t PullMode;
        } ExitArg;
        uint16_t Time; // delays, in us
    } uArg;
    uint8_t Operation;
    uint8_t PinOrDelay; // the pin, or for delays extra timer ticks
} OPQueue_CmdStruct;

uint32_t HWTimer_GetIrqLine(uint8_t HWTimerID);
// The timer of a line, or -ERROR_PARAM_INVALID for a line of no timer 0-5.
int32_t HWTimer_GetIDFromIrqline(int32_t Irqline);

// Period is the frequency in Hz, Duty in tenths of a percent, PulseNum 0 for
// endless. Out-of-range duty or frequency is ignored.
void HWTimer_SetPWM(uint8_t HWTimerID, uint32_t Period, uint16_t Duty, uint32_t PulseNum);
// Counts in timer ticks (48 per us).
void HWTimer_StartPWM(uint8_t HWTimerID, uint32_t HighCnt, uint32_t LowCnt, uint8_t IsOnePulse);
// Stops PWM and queues alike; saves the queue's position for
// HWTimer_GetResultOperationInfo.
void HWTimer_Stop(uint8_t HWTimerID);

// CmdDoneCB(result, pCmdDoneParam): result 0 after the last pass, -6 when a
// running queue is aborted by a restart or re-init.
void HWTimer_InitOperationQueue(uint8_t HWTimerID, uint32_t nCount, uint32_t Repeat, CBFuncEx_t CmdDoneCB,
                                void *pCmdDoneParam);
// Beyond the capacity the command is dropped.
void HWTimer_AddOperation(uint8_t HWTimerID, const OPQueue_CmdStruct *pCmd);
void HWTimer_ClearOperationQueue(uint8_t HWTimerID);
void HWTimer_FreeOperationQueue(uint8_t HWTimerID);
void HWTimer_StartOperationQueue(uint8_t HWTimerID);
uint8_t HWTimer_CheckOperationQueueDone(uint8_t HWTimerID);
uint32_t HWTimer_GetOperationQueueLen(uint8_t HWTimerID);
// Inputs and captures carry their results in place.
OPQueue_CmdStruct *HWTimer_GetOperationQueue(uint8_t HWTimerID);
void HWTimer_GetResultOperationInfo(uint8_t HWTimerID, uint32_t *Repeat, uint32_t *Count);

#ifdef __cplusplus
}
#endif
