// A matrix of switches on the pin net, for key scanners: key (r, c) joins
// output line r's pin to input line c's pin while it is down. An input then
// follows the output it is joined to when that output is driven to the
// active level (each key with its diode: nothing flows back into outputs).
// Board lock held for every call.
#pragma once

#include <vector>

namespace vx::sim::keymatrix {
// Wires a matrix (replacing one wired before); active_low: the level that
// passes through a pressed key is low (else high).
void wire(const std::vector<int> &outputs, const std::vector<int> &inputs, bool active_low = true);
void key(unsigned output, unsigned input, bool down);
} // namespace vx::sim::keymatrix
