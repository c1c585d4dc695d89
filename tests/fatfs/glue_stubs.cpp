// What the disk glue reaches besides the heap, logger and mutexes: a fixed
// RTC time (2024-05-17), and GPIO and sleeps that do nothing.
#include <string.h>

#include "vexo_gpio.h"
#include "vexo_rtc.h"

extern "C" {
int Base_year = 1900;
int vexo_rtc_get(struct tm *t) {
    memset(t, 0, sizeof *t);
    t->tm_year = 124;
    t->tm_mon = 4;
    t->tm_mday = 17;
    return 0;
}
int vexo_gpio_setup(vexo_gpio_t *) {
    return 0;
}
int vexo_gpio_set(int, int) {
    return 0;
}
void vexo_rtos_task_sleep(uint32_t) {}
}
