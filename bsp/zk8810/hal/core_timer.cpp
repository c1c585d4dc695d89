// Board software timers: a list sorted by target tick, multiplexed on hardware
// timer 6. The head's target is always what timer 6 is programmed for.
#include "core_timer.h"

#include "core_debug.h"
#include "core_heap.h"
#include "core_irq.h"
#include "core_os.h"
#include "core_task.h"
#include "core_tick.h"
#include "timer_block.h"

namespace {

constexpr int32_t kTimerLine = TIM0_6_IRQn;
constexpr uint32_t kTimerPriority = 6;
constexpr uint32_t kHwTimer = 6;
// Programming takes a few ticks; a target closer than that is given the minimum delay.
constexpr uint64_t kProgramCost = 4;
constexpr uint64_t kMinDelay = 12;
constexpr uint64_t kMaxDelay = 0xFFFFFFFEu;

struct Timer_CtrlStruct {
    llist_head Head;   // active timers, TargetTick ascending, equal targets in start order
    uint64_t NextTick; // target timer 6 runs for, 0 when idle
    uint32_t IDSn;
    uint8_t SleepFlush;
    // The timer whose callback runs now, and whether the callback started or
    // stopped it: then the callback's choice stands and the period is not re-applied.
    Timer_t *Running;
    uint8_t RunningTouched;
};

// The list is valid (empty) even before Timer_Init.
Timer_CtrlStruct prvTimerCtrl = {{&prvTimerCtrl.Head, &prvTimerCtrl.Head}, 0, 0, 0, nullptr, 0};

Timer_t *prvHead() {
    if (llist_empty(&prvTimerCtrl.Head)) return nullptr;
    return reinterpret_cast<Timer_t *>(prvTimerCtrl.Head.next);
}

// Insert before the first timer whose target is strictly later, else at the tail.
void prvInsert(Timer_t *Timer) {
    llist_head *pos = prvTimerCtrl.Head.next;
    while (pos != &prvTimerCtrl.Head) {
        if (reinterpret_cast<Timer_t *>(pos)->TargetTick > Timer->TargetTick) break;
        pos = pos->next;
    }
    llist_add_tail(&Timer->Node, pos);
}

// Caller holds the critical section.
void Timer_SetNextIsr() {
    Timer_t *head = prvHead();
    if (!head) {
        HwTimer_Stop(kHwTimer);
        prvTimerCtrl.NextTick = 0;
        return;
    }
    if (head->TargetTick == prvTimerCtrl.NextTick) return;
    HwTimer_Stop(kHwTimer);
    HwTimer_Ack(kHwTimer);
    uint64_t now = GetSysTick();
    uint64_t delay = kMinDelay;
    // Ordered comparison: a target already past fires at once.
    if (head->TargetTick > now + kProgramCost) {
        delay = head->TargetTick - now - kProgramCost;
        if (delay < kMinDelay) delay = kMinDelay;
        if (delay > kMaxDelay) delay = kMaxDelay;
    }
    prvTimerCtrl.NextTick = head->TargetTick;
    ISR_Clear(kTimerLine);
    HwTimer_StartReload(kHwTimer, static_cast<uint32_t>(delay - 1));
}

// The first active timer due by NextTick, unlinked; null when none is due.
Timer_t *Timer_CheckTo() {
    Timer_t *head = prvHead();
    if (!head || head->TargetTick > prvTimerCtrl.NextTick) return nullptr;
    if (head->TargetTick < prvTimerCtrl.NextTick) {
        DBG_Printf("%s %d:%u\r\n", __FUNCTION__, __LINE__,
                   static_cast<uint32_t>(prvTimerCtrl.NextTick - head->TargetTick));
    }
    llist_del(&head->Node);
    return head;
}

void prvTouch(Timer_t *Timer) {
    if (Timer == prvTimerCtrl.Running) prvTimerCtrl.RunningTouched = 1;
}

} // namespace

extern "C" {

void Timer_Init(void) {
    uint32_t cr = OS_EnterCritical();
    INIT_LLIST_HEAD(&prvTimerCtrl.Head);
    prvTimerCtrl.NextTick = 0;
    prvTimerCtrl.SleepFlush = 0;
    prvTimerCtrl.Running = nullptr;
    HwTimer_Stop(kHwTimer);
    HwTimer_Ack(kHwTimer);
    OS_ExitCritical(cr);
    ISR_SetHandler(kTimerLine, SystemTimerIrqHandler, nullptr);
    ISR_SetPriority(kTimerLine, kTimerPriority);
    ISR_Clear(kTimerLine);
    ISR_OnOff(kTimerLine, 1);
}

Timer_t *Timer_Create(CBFuncEx_t CB, void *Param, void *NotifyTask) {
    auto *timer = static_cast<Timer_t *>(__wrap_zalloc(sizeof(Timer_t)));
    if (!timer) return nullptr;
    timer->CallBack = CB;
    timer->Param = Param;
    timer->Handle = NotifyTask;
    uint32_t cr = OS_EnterCritical();
    timer->ID = prvTimerCtrl.IDSn++;
    OS_ExitCritical(cr);
    return timer;
}

int32_t Timer_Start(Timer_t *Timer, uint64_t Tick, uint8_t IsRepeat) {
    uint32_t cr = OS_EnterCritical();
    prvTouch(Timer);
    llist_del(&Timer->Node);
    Timer->AddTick = IsRepeat ? Tick : 0;
    Timer->TargetTick = GetSysTick() + Tick;
    prvInsert(Timer);
    Timer_SetNextIsr();
    OS_ExitCritical(cr);
    return 0;
}

int32_t Timer_StartMS(Timer_t *Timer, uint32_t MS, uint8_t IsRepeat) {
    return Timer_Start(Timer, static_cast<uint64_t>(MS) * CORE_TICK_1MS, IsRepeat);
}

int32_t Timer_StartUS(Timer_t *Timer, uint32_t US, uint8_t IsRepeat) {
    return Timer_Start(Timer, static_cast<uint64_t>(US) * CORE_TICK_1US, IsRepeat);
}

void Timer_Stop(Timer_t *Timer) {
    uint32_t cr = OS_EnterCritical();
    prvTouch(Timer);
    bool was_head = prvHead() == Timer;
    llist_del(&Timer->Node);
    if (was_head) Timer_SetNextIsr();
    OS_ExitCritical(cr);
}

void Timer_Release(Timer_t *Timer) {
    if (!Timer) return;
    Timer_Stop(Timer);
    // A timer in static storage is only stopped.
    __wrap_free(Timer); // ignores a timer outside the heap
}

void Timer_SetCallback(Timer_t *Timer, CBFuncEx_t CB, void *Param) {
    uint32_t cr = OS_EnterCritical();
    Timer->CallBack = CB;
    Timer->Param = Param;
    OS_ExitCritical(cr);
}

uint8_t Timer_IsRunning(Timer_t *Timer) {
    uint32_t cr = OS_EnterCritical();
    uint8_t running = Timer->Node.next != nullptr;
    OS_ExitCritical(cr);
    return running;
}

void SystemTimerIrqHandler(int32_t Line, void *pData) {
    (void)Line;
    (void)pData;
    HwTimer_Ack(kHwTimer);
    HwTimer_Stop(kHwTimer);
    uint64_t now = GetSysTick();
    if (now < prvTimerCtrl.NextTick) prvTimerCtrl.NextTick = now; // came early
    for (;;) {
        uint32_t cr = OS_EnterCritical();
        Timer_t *timer = Timer_CheckTo();
        if (!timer) {
            OS_ExitCritical(cr);
            break;
        }
        prvTimerCtrl.Running = timer;
        prvTimerCtrl.RunningTouched = 0;
        CBFuncEx_t cb = timer->CallBack;
        void *param = timer->Param;
        void *handle = timer->Handle;
        OS_ExitCritical(cr);

        if (cb) {
            cb(timer, param);
        } else if (handle) {
            Task_SendEvent(handle, CORE_TIMER_TIMEOUT, reinterpret_cast<uintptr_t>(param), 0, 0);
        }

        cr = OS_EnterCritical();
        // A callback that started, stopped or released its own timer keeps it as it left it.
        if (!prvTimerCtrl.RunningTouched && timer->AddTick) {
            timer->TargetTick += timer->AddTick;
            // After a sleep the periods missed meanwhile are skipped, so the
            // timer fires once; one that woke the sleep keeps its period.
            if (prvTimerCtrl.SleepFlush) {
                uint64_t now = GetSysTick();
                if (timer->TargetTick <= now) timer->TargetTick = now + timer->AddTick;
            }
            prvInsert(timer);
        }
        prvTimerCtrl.Running = nullptr;
        OS_ExitCritical(cr);
    }
    uint32_t cr = OS_EnterCritical();
    // The hardware stopped above; force a fresh programming of the head.
    prvTimerCtrl.NextTick = 0;
    Timer_SetNextIsr();
    OS_ExitCritical(cr);
}

void Timer_WakeupRun(void) {
    if (!prvTimerCtrl.NextTick || GetSysTick() < prvTimerCtrl.NextTick) return;
    ISR_OnOff(kTimerLine, 0);
    prvTimerCtrl.SleepFlush = 1;
    SystemTimerIrqHandler(kTimerLine, nullptr);
    prvTimerCtrl.SleepFlush = 0;
    ISR_OnOff(kTimerLine, 1);
}

} // extern "C"
