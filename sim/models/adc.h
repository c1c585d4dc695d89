// What the ADC model takes from tests and vexora-sim: the voltage on each
// input (board lock held).
#pragma once

#include <string>

namespace vx::sim::adc {
// Millivolts on channel 0-6 (others ignored); inputs start at 0 mV.
void set_input_mv(unsigned channel, double mv);
double input_mv(unsigned channel);
// "CH=MV,CH=MV" (also one pair per line, "#" comments, for files); false
// when the text is not that.
bool parse_inputs(const std::string &text, bool apply);
// The same from a file; false when it cannot be read or is not that.
bool parse_file(const std::string &path, bool apply);
} // namespace vx::sim::adc
