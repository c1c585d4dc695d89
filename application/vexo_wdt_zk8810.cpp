// The runtime's watchdog on the zk8810: once a script takes it over, the
// board's own idle-time feeding stops.
#include "core_wdt.h"
#include "vexo_wdt.h"

extern "C" {

int vexo_wdt_init(void) {
    WDT_TakeOver();
    return 0;
}

int vexo_wdt_set_timeout(size_t timeout) {
    WDT_SetTimeout(static_cast<uint32_t>(timeout));
    return 0;
}

void vexo_wdt_feed(void) {
    WDT_Feed();
}

} // extern "C"
