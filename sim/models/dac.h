// What the DAC model gives tests and vexora-sim: a WAV file of what it
// converts (board lock held).
#pragma once

#include <stdint.h>

#include <string>

namespace vx::sim::dac {
// Starts a new file at `path` (false when it cannot be made); record_close
// writes out what is pending and ends it.
bool record_to(const std::string &path);
void record_close();
// Samples converted since the process started.
uint64_t converted();
} // namespace vx::sim::dac
