// Watchdog.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

void WDT_Feed(void);

#ifdef __cplusplus
}
#endif
