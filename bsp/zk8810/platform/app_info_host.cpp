// The image loader's part on the virtual board: on the chip the application
// header reaches flash with the image; here the program is not in board flash,
// so the header is written there when a boot finds it absent or different.
#include <string.h>

#include "core_app_info.h"
#include "sim/board.h"
#include "zk8810.h"

extern "C" const Core_AppHeaderStruct g_AppHeader;

extern "C" void Core_LoadAppHeader(void) {
    uint8_t *at = vx::sim::flash_memory() + (FLASH_APP_INFO_ADDR - FLASH_BASE);
    if (memcmp(at, &g_AppHeader, sizeof g_AppHeader) == 0) return;
    memcpy(at, &g_AppHeader, sizeof g_AppHeader);
    vx::sim::flash_sync();
}
