// Stand-ins for what the io, os and fs libraries reach besides the VFS on a
// plain interpreter (heap, logger and mutexes come from tests/vfs/vfs_stubs):
// the RTC seconds, the board clock and time zone, and the root volume on a RAM
// flash of the root's geometry.
#pragma once

#include <stdint.h>

namespace iolib_fakes {

void set_rtc(uint64_t seconds);
void set_clock(long hundredths);
void set_timezone(int quarter_hours);
// An erased RAM flash behind LFS, formatted and mounted.
void format_root();

} // namespace iolib_fakes
