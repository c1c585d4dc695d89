// Kernel wrappers: critical sections by context, task suspension, mutexes, and
// the C library's assertion, calendar and clock hooks.
#include "core_os.h"

#include <time.h>

#include "core_debug.h"
#include "core_rtc.h"
#include "core_tick.h"
#include "zk8810.h"
#include "kernel.h"

namespace {

// The kernel's ceiling: priorities 2 (0x40) to 7 are masked, 0 and 1 stay live.
constexpr uint32_t kCriticalBasePri = 0x40;

} // namespace

extern "C" {

uint32_t OS_CheckInIrq(void) {
    return __get_IPSR() & 0xFF;
}

uint32_t OS_EnterCritical(void) {
    if (OS_CheckInIrq()) {
        uint32_t old = __get_BASEPRI();
        // Only raise: a nested section inside a handler keeps the stricter mask.
        if (old == 0 || old > kCriticalBasePri) __set_BASEPRI(kCriticalBasePri);
        __DSB();
        __ISB();
        return old;
    }
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        // The previous mask, so that nested sections before the scheduler unmask only at the outermost exit.
        uint32_t old = __get_PRIMASK();
        __disable_irq();
        return old;
    }
    vPortEnterCritical();
    return 0;
}

void OS_ExitCritical(uint32_t Critical) {
    if (OS_CheckInIrq()) {
        __set_BASEPRI(Critical);
        return;
    }
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        if (!Critical) __enable_irq();
        return;
    }
    vPortExitCritical();
}

uint8_t OS_IsSchedulerRun(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

void OS_SuspendTask(void *task) {
    if (task) {
        vTaskSuspend(static_cast<TaskHandle_t>(task));
    } else {
        vTaskSuspendAll();
    }
}

void OS_ResumeTask(void *task) {
    if (task) {
        vTaskResume(static_cast<TaskHandle_t>(task));
    } else {
        xTaskResumeAll();
    }
}

void *OS_MutexCreate(void) {
    return xSemaphoreCreateBinary();
}

void *OS_MutexCreateUnlock(void) {
    SemaphoreHandle_t sem = xSemaphoreCreateBinary();
    if (sem) xSemaphoreGive(sem);
    return sem;
}

int32_t OS_MutexLockWtihTime(void *Sem, uint32_t TimeoutMs) {
    // A caller that suspended the scheduler could never block: let it run
    // for the wait and suspend it again afterwards.
    bool suspended = xTaskGetSchedulerState() == taskSCHEDULER_SUSPENDED;
    if (suspended) xTaskResumeAll();
    BaseType_t taken = xSemaphoreTake(static_cast<SemaphoreHandle_t>(Sem), TimeoutMs);
    if (suspended) vTaskSuspendAll();
    return taken == pdTRUE ? 0 : -ERROR_OPERATION_FAILED;
}

void OS_MutexLock(void *Sem) {
    (void)OS_MutexLockWtihTime(Sem, portMAX_DELAY);
}

void OS_MutexRelease(void *Sem) {
    auto sem = static_cast<SemaphoreHandle_t>(Sem);
    if (OS_CheckInIrq()) {
        BaseType_t woken = pdFALSE;
        xSemaphoreGiveFromISR(sem, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xSemaphoreGive(sem);
    }
}

void OS_MutexDelete(void *Sem) {
    vSemaphoreDelete(static_cast<SemaphoreHandle_t>(Sem));
}

[[noreturn]] void __wrap___assert_func(const char *file, int line, const char *function,
                                       const char *expression) {
    __disable_irq();
    DBG_Trace("assert %s,%d,%s,%s", file ? file : "", line, function ? function : "",
              expression ? expression : "");
    for (;;) {
        // The watchdog ends this.
        __WFI();
    }
}

static struct tm prvTM;

struct tm *__wrap_localtime(const time_t *timer) {
    Date_UserDataStruct date{};
    Time_UserDataStruct time{};
    if (!timer) {
        RTC_GetDateTime(&date, &time);
    } else {
        Tamp2UTC(static_cast<uint64_t>(*timer), &date, &time, 0);
    }
    prvTM.tm_sec = time.Sec;
    prvTM.tm_min = time.Min;
    prvTM.tm_hour = time.Hour;
    prvTM.tm_mday = date.Day;
    prvTM.tm_mon = date.Mon - 1;
    prvTM.tm_year = date.Year - 1900;
    prvTM.tm_wday = time.Week;
    prvTM.tm_yday = date.Day - 1 + DayTable[IsLeapYear(date.Year) ? 1 : 0][date.Mon - 1];
    prvTM.tm_isdst = 0;
    return &prvTM;
}

struct tm *__wrap_gmtime(const time_t *timer) {
    return __wrap_localtime(timer);
}

clock_t __wrap_clock(void) {
    return static_cast<clock_t>(GetSysTickMS() / 10);
}

} // extern "C"
