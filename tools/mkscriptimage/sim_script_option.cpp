// The --script option's two halves: packing at parse time (so a bad path is a
// command-line error), writing at the first board start. Later boots keep
// what the firmware left in the script area (a boot-time update).
#include "sim_script_option.h"

#include <stdio.h>
#include <string.h>

#include "script_image.h"
#include "sim/board.h"

namespace vx::scriptimage {
namespace {

std::string g_image; // packed at parse time, before the boots are forked

void write_into_flash() {
    if (g_image.empty() || sim::carry().boot_count != 0) return;
    uint8_t *area = sim::flash_memory() + kAreaOffset;
    memcpy(area, g_image.data(), g_image.size());
    memset(area + g_image.size(), 0xFF, kAreaSize - g_image.size());
    sim::flash_sync();
}

sim::InitHookRegistration g_hook("script-image", write_into_flash);

} // namespace

bool sim_script_option(const char *path) {
    std::vector<File> files;
    std::string error;
    if (!collect(path, &files, &error) || !build(files, &g_image, &error)) {
        fprintf(stderr, "vexora-sim: --script: %s\n", error.c_str());
        g_image.clear();
        return false;
    }
    return true;
}

} // namespace vx::scriptimage
