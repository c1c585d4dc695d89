// Stand-ins for the board layer under the heap, and the board's memory map.
#pragma once

#include <stdint.h>

namespace board_stub {
// Critical sections entered and left, and log lines written, since reset().
struct Counts {
    int enters, exits, depth_max, log_lines;
};
Counts &counts();
void reset();
// Maps RAM and flash at their board addresses unless the process has them.
void map_board_memory();
} // namespace board_stub
