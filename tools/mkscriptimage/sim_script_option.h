// vexora-sim's --script DIR|FILE: the scripts are packed into a script image
// when the option is read, and written into the flash image's script area
// before the first boot.
#pragma once

namespace vx::scriptimage {

// Checks and packs the scripts (errors on stderr); the image is kept for the
// board's start.
bool sim_script_option(const char *path);

} // namespace vx::scriptimage
