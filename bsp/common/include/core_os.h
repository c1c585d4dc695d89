// Kernel wrappers of the board layer: critical sections that work before the
// scheduler, in tasks and in interrupt handlers, task suspension and mutexes.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero inside an interrupt handler (the active exception number).
uint32_t OS_CheckInIrq(void);

// Enter returns what Exit needs back: 0 before the scheduler and in tasks, the
// previous BASEPRI in a handler. Priorities 0 and 1 are never masked.
uint32_t OS_EnterCritical(void);
void OS_ExitCritical(uint32_t Critical);

// 1 while the kernel's scheduler runs (not before start, not while suspended).
uint8_t OS_IsSchedulerRun(void);

// A task handle suspends or resumes that task; null the whole scheduler.
void OS_SuspendTask(void *task);
void OS_ResumeTask(void *task);

// Mutexes are kernel binary semaphores behind an opaque handle.
void *OS_MutexCreate(void);       // created taken
void *OS_MutexCreateUnlock(void); // created free
void OS_MutexLock(void *Sem);
// Timeout is in kernel ticks of 10 ms, not milliseconds. 0 or -ERROR_OPERATION_FAILED.
int32_t OS_MutexLockWtihTime(void *Sem, uint32_t TimeoutMs);
void OS_MutexRelease(void *Sem);
void OS_MutexDelete(void *Sem);

#ifdef __cplusplus
}

// Scope guard for a board critical section.
class OS_CriticalGuard {
  public:
    OS_CriticalGuard() : saved_(OS_EnterCritical()) {}
    ~OS_CriticalGuard() { OS_ExitCritical(saved_); }
    OS_CriticalGuard(const OS_CriticalGuard &) = delete;
    OS_CriticalGuard &operator=(const OS_CriticalGuard &) = delete;

  private:
    uint32_t saved_;
};
#endif
